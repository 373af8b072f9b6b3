// Forms as whole decks: small pages through the filter's conversion for the
// default device, compared byte for byte with the deck they must give.
#include <gtest/gtest.h>

#include <string>

#include "FormsTestSupport.h"

using namespace cardloom::detail;

namespace {

using formstest::Convert;
using formstest::Deck;

struct DeckCase {
  const char* name;
  const char* page;
  const char* body;  // the card's p content, lines ended by "\n"
  const char* title = "";
};

class FormDeck : public testing::TestWithParam<DeckCase> {};

TEST_P(FormDeck, GivesTheExpectedDeck) {
  const DeckCase& c = GetParam();
  EXPECT_EQ(Convert(c.page), Deck(c.body, c.title));
}

const DeckCase kFormCases[] = {
    // Fields keep their names in the first form; the button becomes an
    // anchor with the form's action, "get" by default, one postfield per field.
    {"LoginForm",
     "<html><head><title>Login</title></head><body><form action=\"login.asp\">User <input name=\"user\">"
     " Password <input type=\"password\" name=\"pw\"> <input type=\"submit\" "
     "value=\"Login\"></form></body></html>",
     "<br/>User\n"
     "<input name=\"user\" type=\"text\"/>\n"
     " Password\n"
     "<input type=\"password\" name=\"pw\"/>\n"
     " <anchor title=\"Login\">Login\n"
     "<go href=\"login.asp\" method=\"get\">\n"
     "<postfield name=\"user\" value=\"$(user)\"/>\n"
     "<postfield name=\"pw\" value=\"$(pw)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n",
     "Login"},
    // method="POST" in any case posts; names written in capitals are lower-cased.
    {"PostMethodAndCapitalName",
     "<form action=\"login.asp\" method=\"POST\"><input name=\"UserName\"><input type=\"submit\" "
     "value=\"Login\"></form>",
     "<br/>\n"
     "<input name=\"username\" type=\"text\"/>\n"
     "<anchor title=\"Login\">Login\n"
     "<go href=\"login.asp\" method=\"post\">\n"
     "<postfield name=\"username\" value=\"$(username)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // The second form's fields get the prefix f1_; its postfields name them
    // without it. A named button posts its own value first; "&" in the action
    // becomes the device's replacement.
    {"TwoFormsOnOnePage",
     "<form action=\"search.asp\"><input name=\"q\"><input type=\"submit\"></form>"
     "<form action=\"find.asp?a=1&b=2\"><input name=\"q\"><input type=\"submit\" name=\"go\" "
     "value=\"Search\"></form>",
     "<br/>\n"
     "<input name=\"q\" type=\"text\"/>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"search.asp\" method=\"get\">\n"
     "<postfield name=\"q\" value=\"$(q)\"/>\n"
     "</go>\n"
     "</anchor><br/><br/>\n"
     "<input name=\"f1_q\" type=\"text\"/>\n"
     "<anchor title=\"Search\">Search\n"
     "<go href=\"find.asp?a=1;b=2\" method=\"get\">\n"
     "<postfield name=\"go\" value=\"Search\"/>\n"
     "<postfield name=\"q\" value=\"$(f1_q)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // A hidden input before the button has become a text input and posts its
    // variable; one after it posts its value; a checkbox after it posts nothing.
    {"HiddenInputsBeforeAndAfterTheButton",
     "<form action=\"s\"><input type=\"hidden\" name=\"h1\" value=\"1\"><input type=\"submit\">"
     "<input type=\"hidden\" name=\"h2\" value=\"2\"><input type=\"checkbox\" name=\"c\" "
     "value=\"on\"></form>",
     "<br/>\n"
     "<input type=\"text\" name=\"h1\" value=\"1\"/>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"s\" method=\"get\">\n"
     "<postfield name=\"h1\" value=\"$(h1)\"/>\n"
     "<postfield name=\"h2\" value=\"2\"/>\n"
     "</go>\n"
     "</anchor>\n"
     "<input type=\"text\" name=\"h2\" value=\"2\"/>\n"
     "<input type=\"text\" name=\"c\" value=\"on\"/>\n"
     "<br/>\n"},
    // Hidden inputs and checkboxes become text inputs named by their
    // variables, so a later form's button posts what they hold.
    {"HiddenAndCheckboxInSecondForm",
     "<form action=\"a\"></form><form action=\"b\"><input type=\"hidden\" name=\"Sid\" value=\"7\">"
     "<input type=\"checkbox\" name=\"ok\"><input type=\"submit\"></form>",
     "<br/><br/><br/>\n"
     "<input type=\"text\" name=\"f1_sid\" value=\"7\"/>\n"
     "<input type=\"text\" name=\"f1_ok\"/>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"b\" method=\"get\">\n"
     "<postfield name=\"sid\" value=\"$(f1_sid)\"/>\n"
     "<postfield name=\"ok\" value=\"$(f1_ok)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // multiple without a value is "true", any other value "false"; option
    // and optgroup lose the attributes WML does not know.
    {"SelectMultiple",
     "<form action=\"p\"><select name=\"Colour\" multiple><option value=\"r\" selected>Red</option>"
     "<option value=\"g\">Green</option></select><select name=\"size\" multiple=\"yes\">"
     "<optgroup label=\"x\" title=\"T\"><option>S</option></optgroup></select><input type=\"submit\"></form>",
     "<br/>\n"
     "<select name=\"colour\" multiple=\"true\">\n"
     "<option value=\"r\">Red</option><option value=\"g\">Green</option>\n"
     "</select>\n"
     "<select name=\"size\" multiple=\"false\">\n"
     "<optgroup title=\"T\"><option>S</option></optgroup>\n"
     "</select>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"p\" method=\"get\">\n"
     "<postfield name=\"colour\" value=\"$(colour)\"/>\n"
     "<postfield name=\"size\" value=\"$(size)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // A textarea becomes an empty text input holding its first text as value,
    // named by its field variable, so that the second form's postfield
    // reads the variable the input fills.
    {"Textarea",
     "<form action=\"t\"><textarea name=\"Msg\" rows=\"3\" cols=\"20\">Hello</textarea><input "
     "type=\"submit\"></form>"
     "<form action=\"u\"><textarea name=\"Note\">Hi <b>you</b></textarea><input type=\"submit\"></form>",
     "<br/>\n"
     "<input name=\"msg\" rows=\"3\" cols=\"20\" type=\"text\" value=\"Hello\"/>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"t\" method=\"get\">\n"
     "<postfield name=\"msg\" value=\"$(msg)\"/>\n"
     "</go>\n"
     "</anchor><br/><br/>\n"
     "<input name=\"f1_note\" type=\"text\" value=\"Hi \"/>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"u\" method=\"get\">\n"
     "<postfield name=\"note\" value=\"$(f1_note)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // A textarea after the button is posted under its variable as well.
    {"TextareaAfterTheButton",
     "<form action=\"a\"></form><form action=\"v\"><input type=\"submit\"><textarea "
     "name=\"Body\"></textarea></form>",
     "<br/><br/><br/><anchor title=\"submit\">submit\n"
     "<go href=\"v\" method=\"get\">\n"
     "<postfield name=\"body\" value=\"$(f1_body)\"/>\n"
     "</go>\n"
     "</anchor>\n"
     "<input name=\"f1_body\" type=\"text\"/>\n"
     "<br/>\n"},
    // A button outside every form disappears without a trace.
    {"SubmitOutsideAnyForm", "<p>Go <input type=\"submit\" value=\"Go\" name=\"x\"> now</p>", "Go now\n"},
    // Inputs without a name post nothing, in the first form and in later ones.
    {"UnnamedInputs",
     "<form action=\"a\"><input><input type=\"submit\"></form><form action=\"b\"><input name=\"\"><input "
     "type=\"submit\"></form>",
     "<br/>\n"
     "<input name=\"\" type=\"text\"/>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"a\" method=\"get\">\n"
     "</go>\n"
     "</anchor><br/><br/>\n"
     "<input name=\"\" type=\"text\"/>\n"
     "<anchor title=\"submit\">submit\n"
     "<go href=\"b\" method=\"get\">\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // An empty form still leaves its two breaks; a form without action sends
    // to the empty href.
    {"EmptyFormAndMissingAction", "<p>a<form></form>b<form><input type=\"submit\" value=\"\"></form></p>",
     "a<br/><br/>b<br/><anchor title=\"\">\n"
     "<go href=\"\" method=\"get\">\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // Buttons in a row post the same fields, each its own copy.
    {"ButtonsInARow",
     "<form action=\"r\"><input name=\"a\"><input type=\"submit\" value=\"One\"> | <input type=\"submit\" "
     "value=\"Two\"></form>",
     "<br/>\n"
     "<input name=\"a\" type=\"text\"/>\n"
     "<anchor title=\"One\">One\n"
     "<go href=\"r\" method=\"get\">\n"
     "<postfield name=\"a\" value=\"$(a)\"/>\n"
     "</go>\n"
     "</anchor> | <anchor title=\"Two\">Two\n"
     "<go href=\"r\" method=\"get\">\n"
     "<postfield name=\"a\" value=\"$(a)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // Between two buttons a hidden input meets its rule: the first button
    // posts its value, the second its variable.
    {"HiddenInputBetweenButtons",
     "<form action=\"r\"><input type=\"submit\" value=\"One\"><input type=\"hidden\" name=\"h\" value=\"1\">"
     "<input type=\"submit\" value=\"Two\"></form>",
     "<br/><anchor title=\"One\">One\n"
     "<go href=\"r\" method=\"get\">\n"
     "<postfield name=\"h\" value=\"1\"/>\n"
     "</go>\n"
     "</anchor>\n"
     "<input type=\"text\" name=\"h\" value=\"1\"/>\n"
     "<anchor title=\"Two\">Two\n"
     "<go href=\"r\" method=\"get\">\n"
     "<postfield name=\"h\" value=\"$(h)\"/>\n"
     "</go>\n"
     "</anchor><br/>\n"},
    // A label that reads like markup stays text and is escaped.
    {"LabelWithAngleBrackets", "<form action=\"a\"><input type=\"submit\" value=\"Log <in>\"></form>",
     "<br/><anchor title=\"Log <in>\">Log &lt;in&gt;\n"
     "<go href=\"a\" method=\"get\">\n"
     "</go>\n"
     "</anchor><br/>\n"},
};

INSTANTIATE_TEST_SUITE_P(Forms, FormDeck, testing::ValuesIn(kFormCases),
                         [](const testing::TestParamInfo<DeckCase>& test) {
                           return std::string(test.param.name);
                         });

// A button inside a form nested in another form belongs to the inner one
// and posts the inner form's fields only; a button of the outer form after
// the inner one sends to the outer action.
TEST(FormDeckNesting, ButtonsBelongToTheNearestForm) {
  const std::string deck = Convert(
      "<form action=\"outer\"><input name=\"a\"><form action=\"inner\"><input name=\"b\">"
      "<input type=\"submit\" value=\"In\"></form><input name=\"c\"><input type=\"submit\" "
      "value=\"Out\"></form>");
  EXPECT_NE(deck.find(formstest::Crlf("<anchor title=\"In\">In\n"
                                      "<go href=\"inner\" method=\"get\">\n"
                                      "<postfield name=\"b\" value=\"$(b)\"/>\n"
                                      "</go>\n")),
            std::string::npos)
      << deck;
  EXPECT_NE(deck.find(formstest::Crlf("<anchor title=\"Out\">Out\n<go href=\"outer\" method=\"get\">\n")),
            std::string::npos)
      << deck;
}

}  // namespace
