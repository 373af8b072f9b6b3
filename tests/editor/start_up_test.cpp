// Start-up and shut-down: the four windows, the device configuration they
// load and free, and the switch that shows the Test menu.
#include <QAction>
#include <QMenu>

#include "EditorApp.h"
#include "EditorFixture.h"

namespace {

// Looks up a device by name in the pinned registry. Devices without a name are skipped before
// building a std::string, which a null pointer cannot make.
bool HasDevice(const char* name) {
  const auto registry = PinDeviceRegistry();
  for (const auto& device : registry->devices)
    if (device->GetName() && std::string(device->GetName()) == name) return true;
  return false;
}

// Each test writes a one-device configuration into a temporary folder and points the editor at it.
// TearDown frees the loaded profiles and clears the path, so the next test starts with no device.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    const QString config = dir_.filePath(QStringLiteral("CardloomEdit.cfg"));
    WriteFileBytes(config, "DEVICE=PHONEA\r\nUSERAGENT=PhoneA*\r\n");
    SetConfigFilePath(config.toStdString());
  }
  void TearDown() override {
    FreeDeviceProfiles();
    SetConfigFilePath(std::string());
  }

  QTemporaryDir dir_;
  FakeUi ui_;
};

}  // namespace

// The device is loaded only while CEditorWindows lives. The global pointers name its members, and
// after the scope ends the device is gone and the checked globals are null again.
TEST_F(StartUpTest, WindowsComeUpInOrderAndTheMainWindowHoldsTheConfiguration) {
  ASSERT_FALSE(HasDevice("PHONEA"));
  {
    CEditorWindows windows(ui_, {QStringLiteral("CardloomEdit")});
    EXPECT_TRUE(HasDevice("PHONEA"));
    EXPECT_EQ(Form1, &windows.form1);
    EXPECT_EQ(FormAbout, &windows.formAbout);
    EXPECT_EQ(FormLoadTest, &windows.formLoadTest);
    EXPECT_EQ(Form2, &windows.form2);
    EXPECT_FALSE(windows.form1.Test1->menuAction()->isVisible());

    windows.form1.About1->trigger();
    windows.form1.MenuLoadTest->trigger();
    EXPECT_EQ(ui_.modals, (std::vector<QDialog*>{&windows.formAbout, &windows.formLoadTest}));
  }
  EXPECT_FALSE(HasDevice("PHONEA"));
  EXPECT_EQ(Form1, nullptr);
  EXPECT_EQ(FormLoadTest, nullptr);
}

TEST_F(StartUpTest, LoadTestSwitchShowsTheTestMenu) {
  // The load test switch given after the program name makes the Test menu visible.
  CEditorWindows windows(ui_, {QStringLiteral("CardloomEdit"), QStringLiteral("--load-test")});
  EXPECT_TRUE(windows.form1.Test1->menuAction()->isVisible());
}

TEST_F(StartUpTest, TheProgramNameIsNoSwitch) {
  // The first argument is taken as the program name, so the switch placed there has no effect.
  CEditorWindows windows(ui_, {QStringLiteral("--load-test")});
  EXPECT_FALSE(windows.form1.Test1->menuAction()->isVisible());
}
