// The model's HII database: it must refuse what firmware would refuse and read what it accepts,
// or the string tests prove nothing.
#include "tests/support/TestMachine.h"

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, the byte order of the HII package data.
void Put32(Bytes &B, uint32_t V) {
  for (int I = 0; I < 4; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}
void Put16(Bytes &B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
void PutText(Bytes &B, const std::u16string &T) {
  for (char16_t C : T) Put16(B, C);
  Put16(B, 0);
}

// A string package for Language over the given block bytes (END not added).
Bytes StringPackage(const std::string &Language, const Bytes &Blocks) {
  // The fixed part is 46 bytes: 4 for the package header, 4 each for header size and string
  // offset, 32 for the language window and 2 for the language name id. The language and its NUL
  // follow, so "en-US" gives 52.
  Bytes P;
  uint32_t Hdr = 46 + static_cast<uint32_t>(Language.size()) + 1;
  // One 32-bit word holds the package length in the low 24 bits and the type in the top 8. The
  // length counts the header as well as the blocks.
  Put32(P, (Hdr + static_cast<uint32_t>(Blocks.size())) | (EFI_HII_PACKAGE_STRINGS << 24));
  Put32(P, Hdr);
  // The offset of the string blocks equals the header size because they follow the header
  // directly.
  Put32(P, Hdr);
  P.resize(P.size() + 32, 0);
  Put16(P, 1);
  P.insert(P.end(), Language.begin(), Language.end());
  P.push_back(0);
  P.insert(P.end(), Blocks.begin(), Blocks.end());
  return P;
}

Bytes List(const std::vector<Bytes> &Packages, bool EndPackage = true) {
  // These 16 bytes are the list's GUID. They are the same in every list built here, which the
  // duplicate check further down relies on.
  Bytes L(16, 0x5A);
  // The list header is 20 bytes, GUID and length. The length stays right without the end package,
  // so its absence is the only thing wrong with such a list.
  uint32_t Length = 20 + (EndPackage ? 4 : 0);
  for (const Bytes &P : Packages) Length += static_cast<uint32_t>(P.size());
  Put32(L, Length);
  for (const Bytes &P : Packages) L.insert(L.end(), P.begin(), P.end());
  if (EndPackage) Put32(L, 4 | (EFI_HII_PACKAGE_END << 24));
  return L;
}

// Ids are not stored: they count up from 1 in block order, so the first text is id 1.
Bytes Blocks(std::initializer_list<std::u16string> Texts) {
  Bytes B;
  for (const auto &T : Texts) {
    B.push_back(EFI_HII_SIBT_STRING_UCS2);
    PutText(B, T);
  }
  B.push_back(EFI_HII_SIBT_END);
  return B;
}

TEST(HiiModel, ReadsSkipAndDuplicateBlocks) {
  Bytes B;
  B.push_back(EFI_HII_SIBT_STRING_UCS2);
  PutText(B, u"one");
  B.push_back(EFI_HII_SIBT_SKIP1);
  B.push_back(2);  // ids 2 and 3 stay empty
  B.push_back(EFI_HII_SIBT_DUPLICATE);
  Put16(B, 1);  // id 4 repeats id 1
  B.push_back(EFI_HII_SIBT_STRINGS_UCS2);
  // This block type carries a 16-bit count before its strings. The two here take ids 5 and 6.
  Put16(B, 2);
  PutText(B, u"five");
  PutText(B, u"six");
  B.push_back(EFI_HII_SIBT_END);
  Bytes L = List({StringPackage("en-US", B)});
  std::string Error;
  auto Parsed = sim::HiiDatabase::Parse(L.data(), L.size(), &Error);
  ASSERT_TRUE(Parsed) << Error;
  const auto &Strings = Parsed->StringPackages.at(0).Strings;
  // Skipped ids get no entry, so only 1, 4, 5 and 6 are present although the highest id is 6.
  EXPECT_EQ(Strings.size(), 4u);
  EXPECT_EQ(Strings.at(1), u"one");
  EXPECT_EQ(Strings.count(2), 0u);
  EXPECT_EQ(Strings.at(4), u"one");
  EXPECT_EQ(Strings.at(6), u"six");
}

TEST(HiiModel, RefusesMalformedLists) {
  Bytes Good = List({StringPackage("en-US", Blocks({u"a"}))});
  struct Case {
    const char *Name;
    Bytes Data;
  };
  std::vector<Case> Cases;
  Cases.push_back({"no end package", List({StringPackage("en-US", Blocks({u"a"}))}, false)});
  // The bytes 'a', 0 are one character and the next two its terminator, so the string itself is
  // complete.
  Bytes NoEndBlock = StringPackage("en-US", Bytes{EFI_HII_SIBT_STRING_UCS2, 'a', 0, 0, 0});
  Cases.push_back({"no end block", List({NoEndBlock})});
  // A single character with no terminator: the next byte is already the end block.
  Bytes Unterminated = StringPackage("en-US", Bytes{EFI_HII_SIBT_STRING_UCS2, 'a', 0, EFI_HII_SIBT_END});
  Cases.push_back({"unterminated string", List({Unterminated})});
  Bytes LongLength = Good;
  // Byte 16 is the low byte of the list length, right after the GUID.
  LongLength[16] += 1;
  Cases.push_back({"list length past the data", LongLength});
  Bytes PackagePast = Good;
  // Byte 20 is the low byte of the first package's length. Only the 4-byte end package follows, so
  // 8 more reach 4 bytes past the list.
  PackagePast[20] += 8;  // the string package claims 8 bytes more than there are
  Cases.push_back({"package past the list", PackagePast});
  Bytes BadHdr = Good;
  // Byte 24 is the low byte of the header size, 52 before the change, in a package of 58 bytes.
  BadHdr[24] = 200;  // HdrSize beyond the package
  Cases.push_back({"header size", BadHdr});
  Bytes Scsu = StringPackage("en-US", Bytes{EFI_HII_SIBT_STRING_SCSU, 'a', 0, EFI_HII_SIBT_END});
  Cases.push_back({"SCSU block", List({Scsu})});
  Bytes AfterEnd = StringPackage("en-US", Bytes{EFI_HII_SIBT_END, 0});
  Cases.push_back({"bytes after the end block", List({AfterEnd})});

  std::string Error;
  // The unchanged list must parse first; otherwise the refusals below could have a cause other
  // than the one each case introduces.
  ASSERT_TRUE(sim::HiiDatabase::Parse(Good.data(), Good.size(), &Error)) << Error;
  for (const Case &C : Cases) {
    EXPECT_FALSE(sim::HiiDatabase::Parse(C.Data.data(), C.Data.size(), &Error)) << C.Name;
  }
}

TEST(HiiModel, AnswersAsTheStringProtocolDoes) {
  testsupport::TestMachine U(testsupport::ScreenMachine());
  Bytes L = List({StringPackage("en-US", Blocks({u"Hello"})), StringPackage("fr-FR", Blocks({u"Bonjour"}))});
  EFI_HII_HANDLE Handle = nullptr;
  ASSERT_EQ(U.Hii->NewPackageList(reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(L.data()), nullptr, &Handle),
            EFI_SUCCESS);
  // The same GUID twice is refused while the first list is there.
  EFI_HII_HANDLE Second = nullptr;
  EXPECT_EQ(U.Hii->NewPackageList(reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(L.data()), nullptr, &Second),
            EFI_INVALID_PARAMETER);

  CHAR8 Languages[32];
  UINTN Size = 3;
  EXPECT_EQ(U.Hii->GetLanguages(Handle, Languages, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(U.Hii->GetLanguages(Handle, Languages, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Languages, "en-US;fr-FR");

  CHAR16 Text[16];
  Size = 4;
  EXPECT_EQ(U.Hii->GetString("fr-FR", Handle, 1, Text, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 16u);
  EXPECT_EQ(U.Hii->GetString("fr-FR", Handle, 1, Text, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"Bonjour");
  EXPECT_EQ(U.Hii->GetString("de-DE", Handle, 1, Text, &Size, nullptr), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(U.Hii->GetString("en-US", Handle, 2, Text, &Size, nullptr), EFI_NOT_FOUND);

  EXPECT_EQ(U.Hii->RemovePackageList(Handle), EFI_SUCCESS);
  EXPECT_EQ(U.Hii->GetString("en-US", Handle, 1, Text, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(U.Hii->RemovePackageList(Handle), EFI_NOT_FOUND);
}

}  // namespace
