// The load test window: its start values and the rate shown after a run.
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <climits>

#include "EditorFixture.h"
#include "LoadTestF.h"

namespace {

// One row of the rate table: `count` repetitions over `elapsedMs` milliseconds, and the label
// FormatRate must give for them. `name` becomes the test's suffix through the generator lambda in
// INSTANTIATE_TEST_SUITE_P.
struct RateCase {
  const char* name;
  int64_t count;
  int64_t elapsedMs;
  const char* label;
};
// Lets gtest print a failing row by its inputs, such as "1000 in 4000 ms", instead of the struct's
// raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.count << " in " << c.elapsedMs << " ms";
}

class RateTest : public ::testing::TestWithParam<RateCase> {};

// Holds one load test window wired to the fixture's fake UI, so clock readings and the shown label
// are controlled by the test rather than by real time.
class LoadTestWindowTest : public EditorTest {
 protected:
  // Presses "Run" with the clock reading start, then start + elapsedMs.
  QString Run(int repetitions, int64_t elapsedMs) {
    // 30.25 s before midnight. Adding 80000 ms lands at 00:00:50.250 on the following day, so the
    // second run in RunShowsTheRateOverTheWholeRun crosses midnight.
    const QDateTime start(QDate(2024, 3, 1), QTime(23, 59, 30, 250));
    // Queues the two clock readings the window takes for one run, the first at its start and the
    // second at its end. The check after the click proves that both were taken.
    ui_.times = {start, start.addMSecs(elapsedMs)};
    window_.CSpinEdit1->setValue(repetitions);
    QTest::mouseClick(window_.BitBtn2, Qt::LeftButton);
    EXPECT_TRUE(ui_.times.empty());
    return window_.Label1->text();
  }

  TFormLoadTest window_{ui_};
};

}  // namespace

// Rates are whole repetitions per second, rounded down. For example, 1000 in 80000 ms is 12.5 per
// second and is shown as "12 /sec".
TEST_P(RateTest, CountsWholeConversionsPerSecond) {
  EXPECT_EQ(FormatRate(GetParam().count, GetParam().elapsedMs), QString::fromLatin1(GetParam().label));
}

// Edge rows: INT_MAX times 1000 does not fit in 32 bits, so "LargestCount" checks that the product
// is not cut. 3 in 0 ms must read "3000 /sec", the rate of 3 in 1 ms. A zero or negative count
// gives "0 /sec".
INSTANTIATE_TEST_SUITE_P(Runs, RateTest,
                         ::testing::Values(RateCase{"FourSeconds", 1000, 4000, "250 /sec"},
                                           RateCase{"OverAMinuteTruncated", 1000, 80000, "12 /sec"},
                                           RateCase{"FractionOfASecond", 250, 2500, "100 /sec"},
                                           RateCase{"AnHour", 36000, 3600000, "10 /sec"},
                                           RateCase{"LargestCount", INT_MAX, 1000, "2147483647 /sec"},
                                           RateCase{"BelowClockResolution", 3, 0, "3000 /sec"},
                                           RateCase{"NoRepetitions", 0, 1234, "0 /sec"},
                                           RateCase{"NegativeCount", -5, 1000, "0 /sec"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Checks the values the window has before any run, read straight from its widgets.
TEST_F(LoadTestWindowTest, StartsWithItsDefaults) {
  EXPECT_EQ(window_.windowTitle(), QStringLiteral("FormLoadTest"));
  EXPECT_EQ(window_.size(), QSize(696, 480));
  EXPECT_EQ(window_.CSpinEdit1->value(), 1000);
  EXPECT_EQ(window_.CSpinEdit1->singleStep(), 1);
  // The spin box covers the whole int range, so the window itself accepts zero and negative
  // repetition counts.
  EXPECT_EQ(window_.CSpinEdit1->minimum(), INT_MIN);
  EXPECT_EQ(window_.CSpinEdit1->maximum(), INT_MAX);
  EXPECT_EQ(window_.BitBtn2->text(), QStringLiteral("Run"));
  EXPECT_EQ(window_.Label1->text(), QStringLiteral("Label1"));
}

// Opens a document first, then runs twice through the same window. The 4000 ms run gives 250, and
// the 80000 ms run that crosses midnight gives 12 rather than a value from the time of day alone.
// No error is reported for either run.
TEST_F(LoadTestWindowTest, RunShowsTheRateOverTheWholeRun) {
  form_->Html1->trigger();
  EXPECT_EQ(Run(1000, 4000), QStringLiteral("250 /sec"));
  // The clock passes midnight during this run.
  EXPECT_EQ(Run(1000, 80000), QStringLiteral("12 /sec"));
  EXPECT_TRUE(ui_.errors.empty());
}

// With zero repetitions and zero elapsed time, the label still reads "0 /sec" and is not left
// empty.
TEST_F(LoadTestWindowTest, RunWithoutRepetitionsStillShowsALabel) {
  EXPECT_EQ(Run(0, 0), QStringLiteral("0 /sec"));
}

// The close button only hides the window. After showing it again, the spin box value and the last
// label are still the ones set before.
TEST_F(LoadTestWindowTest, CloseButtonHidesTheWindowAndKeepsItsValues) {
  window_.show();
  window_.CSpinEdit1->setValue(42);
  window_.Label1->setText(QStringLiteral("7 /sec"));
  QTest::mouseClick(window_.BitBtn1, Qt::LeftButton);
  EXPECT_FALSE(window_.isVisible());
  window_.show();
  EXPECT_EQ(window_.CSpinEdit1->value(), 42);
  EXPECT_EQ(window_.Label1->text(), QStringLiteral("7 /sec"));
}
