// RowKeepsAttribute answers as the row's attribute list does, for the rows
// of the table (answered from their prepared sets) and for a row made by a
// caller (answered from the list itself).
#include <gtest/gtest.h>

#include "ContentModel.h"
#include "TextUtil.h"

using namespace cardloom::detail;

namespace {

TEST(RowKeepsAttributeTest, AgreesWithTheRowsList) {
  const ContentModelRow* rows[] = {&kCardMainRow, &kCardDeckRow, &kGoRow,    &kImgRow, &kSelectRow,
                                   &kInputRow,    &kMetaRow,     &kTitleRow, &kTrRow};
  const char* names[] = {"id",
                         "ID",
                         "class",
                         "title",
                         "Title",
                         "newcontext",
                         "NEWCONTEXT",
                         "lang",
                         "href",
                         "name",
                         "src",
                         "http-equiv",
                         "accept-charset",
                         "value",
                         "xml:lang",
                         "idx",
                         "i",
                         "",
                         "onenterbackwards",
                         "a-very-long-attribute-name"};
  for (const ContentModelRow* row : rows) {
    for (const char* name : names) {
      const bool expected = !row->attributes || IsInNameList(name, row->attributes) != 0;
      EXPECT_EQ(RowKeepsAttribute(*row, name), expected) << name;
    }
  }
  const ContentModelRow own = {"\1", "Data-X\0title\0"};
  EXPECT_TRUE(RowKeepsAttribute(own, "data-x"));
  EXPECT_TRUE(RowKeepsAttribute(own, "TITLE"));
  EXPECT_FALSE(RowKeepsAttribute(own, "id"));
  EXPECT_TRUE(RowKeepsAttribute(kTitleRow, "anything"));
  EXPECT_FALSE(RowKeepsAttribute(kCardMainRow, nullptr));
}

}  // namespace
