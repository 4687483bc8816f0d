// Screens as fixture files: what a region of the text console must show, character and attribute
// per cell, and the comparison that names every row that differs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Sim.h"

namespace testsupport {

// A fixture file holds comment lines (#), "legend: .=07 m=71 ..." (one letter per attribute),
// an optional "first-row: N", then "chars:" and "attrs:" sections of |framed| rows.
struct ScreenFixture {
  std::string Name;
  size_t FirstRow = 0;
  std::vector<std::u16string> Chars;
  std::vector<std::string> Attrs;
  std::map<char, uint8_t> Legend;
};

inline std::string FixturePath(const std::string &Name) {
  return std::string(ORVANE_SOURCE_DIR) + "/tests/ui/fixtures/" + Name;
}

inline ScreenFixture LoadFixture(const std::string &Name) {
  ScreenFixture F;
  F.Name = Name;
  std::ifstream In(FixturePath(Name));
  EXPECT_TRUE(In.good()) << "missing fixture " << Name;
  std::string Line;
  enum { None, Chars, Attrs } Section = None;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    if (Line.rfind("legend:", 0) == 0) {
      std::istringstream Items(Line.substr(7));
      std::string Item;
      while (Items >> Item) F.Legend[Item[0]] = static_cast<uint8_t>(std::stoul(Item.substr(2), nullptr, 16));
    } else if (Line.rfind("first-row:", 0) == 0) {
      F.FirstRow = std::stoul(Line.substr(10));
    } else if (Line == "chars:") {
      Section = Chars;
    } else if (Line == "attrs:") {
      Section = Attrs;
    } else if (Line.size() >= 2 && Line.front() == '|' && Line.back() == '|') {
      std::string Body = Line.substr(1, Line.size() - 2);
      if (Section == Chars) F.Chars.push_back(sim::ToUtf16(Body));
      if (Section == Attrs) F.Attrs.push_back(Body);
    } else {
      ADD_FAILURE() << Name << ": cannot read fixture line " << Line;
    }
  }
  EXPECT_EQ(F.Chars.size(), F.Attrs.size()) << Name;
  return F;
}

// Compares the screen with the fixture, cell by cell; the failure names every differing row.
inline ::testing::AssertionResult ScreenMatches(sim::Console &Screen, const std::string &Name) {
  ScreenFixture F = LoadFixture(Name);
  std::ostringstream Diff;
  for (size_t I = 0; I < F.Chars.size(); ++I) {
    UINTN Row = F.FirstRow + I;
    std::u16string ActualChars;
    std::string ActualAttrs;
    bool Same = F.Chars[I].size() == Screen.Columns() && F.Attrs[I].size() == Screen.Columns();
    for (UINTN C = 0; C < Screen.Columns(); ++C) {
      ActualChars.push_back(Screen.Char(C, Row));
      uint8_t A = Screen.Attr(C, Row);
      char Code = '?';
      for (const auto &L : F.Legend) {
        if (L.second == A) Code = L.first;
      }
      ActualAttrs.push_back(Code);
      if (Same && (F.Chars[I][C] != ActualChars.back() || F.Attrs[I][C] != Code)) Same = false;
    }
    if (!Same) {
      Diff << "row " << Row << "\n  want |" << sim::ToUtf8(F.Chars[I]) << "|\n  have |" << sim::ToUtf8(ActualChars)
           << "|\n  want |" << F.Attrs[I] << "|\n  have |" << ActualAttrs << "|\n";
    }
  }
  if (Diff.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Name << " differs:\n" << Diff.str();
}

}  // namespace testsupport
