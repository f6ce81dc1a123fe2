/*
 * Checks the configuration editing helpers on small texts: splitting must give back every byte and
 * find headers only where the reader does, replacing drops every section of a name and places the
 * new text, and looked-up values and added keys follow the reader's rules.
 */
#include "tools/config_edit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Four sections: the leading comment, StereoCamera, box (which also holds the commented and
// indented false headers and a blank line) and a second StereoCamera with spaces inside its
// brackets.
const char kFile[] =
    "# rig and models\n"
    "[StereoCamera]\n"
    "CameraStereoBaseline=0.1\n"
    "\n"
    "[box]\n"
    "RefImgFile=box_ref.png  # the box\n"
    "#[StereoCamera] a comment, no header\n"
    " [StereoCamera] indented, no header\n"
    "\n"
    "[ StereoCamera ]\n"
    "CameraStereoBaseline=0.2\n";

TEST(ConfigEdit, SplittingKeepsEveryByteAndFindsHeadersAsTheReaderDoes) {
  const auto sections = tools::splitSections(kFile);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].name, "");
  EXPECT_EQ(sections[1].name, "StereoCamera");
  EXPECT_EQ(sections[2].name, "box");
  EXPECT_EQ(sections[3].name, "StereoCamera");  // spaces inside the brackets are trimmed
  std::string joined;
  for (const auto& s : sections) joined += s.text;
  EXPECT_EQ(joined, kFile);
}

TEST(ConfigEdit, ReplacingDropsEverySectionOfTheNamesAndKeepsTheRest) {
  // Where text surrounds the replacement, a blank line is put before and after it, as the expected
  // strings show.
  struct Case {
    const char* what;
    std::string text;
    bool atEnd;
    std::string expected;
  } cases[] = {
      {"both rig sections go, the new text takes the first one's place", kFile, false,
       "# rig and models\n\n[new]\nk=1\n\n[box]\nRefImgFile=box_ref.png  # the box\n"
       "#[StereoCamera] a comment, no header\n [StereoCamera] indented, no header\n\n"},
      {"at the end", kFile, true,
       "# rig and models\n[box]\nRefImgFile=box_ref.png  # the box\n"
       "#[StereoCamera] a comment, no header\n [StereoCamera] indented, no header\n\n"
       "[new]\nk=1\n"},
      {"an empty file", "", false, "[new]\nk=1\n"},
      {"no such section: after the leading text", "# c\n[a]\nx=1\n", false,
       "# c\n\n[new]\nk=1\n\n[a]\nx=1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::replaceSections(c.text, {"StereoCamera"}, "[new]\nk=1\n", c.atEnd), c.expected)
        << c.what;
  }
}

TEST(ConfigEdit, ValuesAndAddedKeysFollowTheReadersRules) {
  const std::string text =
      "[Default]\n"
      "DefaultSIFTPattern=\n"           // empty: ignored
      " DefaultSIFTPattern=indented\n"  // indented: ignored
      "[Other]\n"
      "DefaultSIFTPattern=other\n";
  // Both Default lines are ignored, the empty value and the indented one, so nothing is found.
  EXPECT_EQ(tools::sectionValue(text, "Default", "DefaultSIFTPattern"), "");
  EXPECT_EQ(tools::sectionValue(text, "Other", "DefaultSIFTPattern"), "other");
  EXPECT_EQ(tools::sectionValue("[a]\nk = v # c\n", "a", "k"), "v");

  const std::string added = tools::addKey(text, "Default", "DefaultSIFTPattern", "box");
  EXPECT_EQ(tools::sectionValue(added, "Default", "DefaultSIFTPattern"), "box");
  // 33 characters: the 10 of "[Default]\n" and the 23 of the added line, which comes right after
  // the header.
  EXPECT_EQ(added.substr(0, 33), "[Default]\nDefaultSIFTPattern=box\n");
  // A text without a final line end gets one, then a blank line, then the new section.
  EXPECT_EQ(tools::addKey("x=1", "Default", "k", "v"), "x=1\n\n[Default]\nk=v\n");
}

}  // namespace
