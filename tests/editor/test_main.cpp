// The editor's tests need a QApplication around them.
#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
  // Listing the tests at build time runs this without a display as well.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
