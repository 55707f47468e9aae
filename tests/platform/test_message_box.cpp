/*
 * Checks that each message box prints one line to stderr, the title, a colon and the text, with a
 * null title or text printed as empty.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

namespace tkz::platform {
namespace {

TEST(MessageBox, PrintsOneLineTitleColonText) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, u"Fatal error.", u"Error Message", MB_OK), IDOK);
  ShowMessage("Title", "caf\xC3\xA9");
  MessageBoxW(nullptr, nullptr, nullptr, MB_OK);
  // The UTF-8 bytes pass through unchanged, and the all-null call prints ": ".
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error Message: Fatal error.\nTitle: caf\xC3\xA9\n: \n");
}

}  // namespace
}  // namespace tkz::platform
