// The download list: lookup, creation, release and what the records promise their readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestMachine.h"

namespace nettest {

using namespace testsupport;
namespace {

class Records : public MachineTestOn<DownloaderMachine> {
 protected:
  std::vector<DOWNLOAD_FILE_DATA *> List() {
    std::vector<DOWNLOAD_FILE_DATA *> Out;
    // The walk ends on the address of the head's own link, so the head is left out and an empty
    // list gives an empty vector. The cast treats a link's address as its record's address, which
    // holds only while Link is the first member of DOWNLOAD_FILE_DATA.
    for (LIST_ENTRY *L = DownloadList->Link.ForwardLink; L != &DownloadList->Link; L = L->ForwardLink) {
      Out.push_back(reinterpret_cast<DOWNLOAD_FILE_DATA *>(L));
    }
    return Out;
  }
  // Caller only labels the log lines. It does not narrow the search, so one sequence can find a
  // record that another created.
  DOWNLOAD_FILE_DATA *Find(const CHAR16 *Caller, const CHAR16 *Name) {
    DOWNLOAD_FILE_DATA *Found = nullptr;
    M.Run([&] {
      Found = FindDownloadFileData(Caller, Name);
      return EFI_SUCCESS;
    });
    return Found;
  }
  DOWNLOAD_FILE_DATA *Create(const CHAR16 *Caller, const CHAR16 *Name, UINT32 Kind = DOWNLOAD_KIND_EFI_APPLICATION) {
    DOWNLOAD_FILE_DATA *Made = nullptr;
    M.Run([&] {
      Made = CreateDownloadFileData(Caller, Name, u"http://10.0.2.100:8080/", "10.0.2.100", Kind);
      return EFI_SUCCESS;
    });
    return Made;
  }
};

TEST_F(Records, TheHeadIsNamedListHeadAndTheEmptyListPointsAtItself) {
  ASSERT_NE(DownloadList, nullptr);
  EXPECT_EQ(std::u16string(DownloadList->Filename), u"ListHead");
  EXPECT_EQ(DownloadList->Link.ForwardLink, &DownloadList->Link);
  EXPECT_EQ(DownloadList->Link.BackLink, &DownloadList->Link);
  EXPECT_EQ(DownloadList->Completed, 0);
  EXPECT_EQ(DownloadList->FileBuffer, nullptr);
  EXPECT_EQ(Find(u"RunEFISequence2", u"ListHead"), nullptr) << "the head is never matched";
}

TEST_F(Records, RecordsAreAppendedInOrderAndStartEmpty) {
  DOWNLOAD_FILE_DATA *A = Create(u"RunISOBootSequence2", u"image.RSIG", DOWNLOAD_KIND_SIGNATURE);
  DOWNLOAD_FILE_DATA *B = Create(u"RunISOBootSequence2", u"image.iso", DOWNLOAD_KIND_ISO_IMAGE);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(List(), (std::vector<DOWNLOAD_FILE_DATA *>{A, B}));
  // The signature kind is 2 and the ISO kind 0, so a zero Kind is a real value and not a sign of
  // an unset field.
  EXPECT_EQ(A->Kind, 2u);
  EXPECT_EQ(B->Kind, 0u);
  EXPECT_EQ(std::string(B->Host), "10.0.2.100");
  EXPECT_EQ(std::u16string(B->DownloadUrl), u"http://10.0.2.100:8080/");
  for (const DOWNLOAD_FILE_DATA *R : {A, B}) {
    EXPECT_EQ(R->ContentLength, 0u);
    EXPECT_EQ(R->Downloaded, 0u);
    EXPECT_EQ(R->Completed, 0);
    EXPECT_EQ(R->FileBuffer, nullptr);
    EXPECT_EQ(R->WritePointer, nullptr);
  }
}

TEST_F(Records, LookupPrefersACompleteRecordAndOtherwiseGivesTheLastPartialOne) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  DOWNLOAD_FILE_DATA *Partial = Create(u"RunEFISequence2", u"KrService.efi");
  EXPECT_EQ(Find(u"RunEFISequence2", u"KrService.efi"), Partial) << "an incomplete record is handed back";
  EXPECT_EQ(Find(u"RunEFISequence2", u"krservice.efi"), nullptr) << "names compare case-sensitively";
  // A prefix of a stored name is no match either; the whole name has to agree.
  EXPECT_EQ(Find(u"RunEFISequence2", u"KrService"), nullptr);

  // A complete record ends the walk at once, wherever it stands.
  DOWNLOAD_FILE_DATA *Done = Create(u"RunEFISequence2", u"KrService.efi");
  // Setting the flag alone is enough: the lookup goes by Completed and does not ask for a buffer
  // or a length.
  Done->Completed = 1;
  DOWNLOAD_FILE_DATA *Later = Create(u"RunEFISequence2", u"KrService.efi");
  EXPECT_EQ(Find(u"RunISOBootSequence2", u"KrService.efi"), Done);
  // With no complete record left, the walk passes all three matches, remembering each in turn, and
  // so returns the third.
  Done->Completed = 0;
  EXPECT_EQ(Find(u"RunEFISequence2", u"KrService.efi"), Later) << "the last remembered one";

  const std::string L = testsupport::LogOf(Log);
  // The closing \r pins the end of each entry, so extra text after the expected words would fail
  // the match.
  for (const char *Line : {"DEBUG: RunEFISequence2(): Create DOWNLOAD_FILE_DATA for [KrService.efi]\r",
                           "DEBUG: RunEFISequence2(): Found DOWNLOAD_FILE_DATA already exists [KrService.efi]\r",
                           "DEBUG: RunISOBootSequence2(): Found DOWNLOAD_FILE_DATA already exists [KrService.efi]\r",
                           "DEBUG: RunISOBootSequence2(): Download for [KrService.efi] already completed \r"}) {
    EXPECT_NE(L.find(Line), std::string::npos) << Line;
  }
  // The complete record stopped the ISO sequence's walk before the third record.
  const size_t Iso = L.find("DEBUG: RunISOBootSequence2(): Found");
  // The slice runs from the ISO lookup's first "Found" to the next one logged for RunEFISequence2.
  // It holds two hits, Partial and Done; a third would mean the walk had gone on to Later.
  EXPECT_EQ(Count(L.substr(Iso, L.find("DEBUG: RunEFISequence2(): Found", Iso) - Iso), "Found"), 2u);
}

// The head is passed over because of its place in the list, not its name, so "ListHead" is not a
// reserved file name.
TEST_F(Records, AFileNamedListHeadGetsARecordOfItsOwn) {
  DOWNLOAD_FILE_DATA *R = Create(u"RunEFISequence2", u"ListHead");
  ASSERT_NE(R, nullptr);
  EXPECT_NE(R, DownloadList);
  EXPECT_EQ(Find(u"RunEFISequence2", u"ListHead"), R);
}

TEST_F(Records, ReleaseUnlinksAndFreesTheRecordAndItsBuffer) {
  DOWNLOAD_FILE_DATA *Empty = Create(u"RunISOBootSequence2", u"image.RSIG");
  DOWNLOAD_FILE_DATA *Full = Create(u"RunISOBootSequence2", u"image.iso");
  // The buffer must come from the pool, because releasing the record frees it.
  Full->FileBuffer = static_cast<UINT8 *>(AllocateZeroPool(4096));
  Full->ContentLength = Full->Downloaded = 4096;
  Full->Completed = 1;
  const size_t Live = M.Pool().OutstandingAllocations();
  M.Run([&] {
    ReleaseDownloadFileData(Empty);  // a record without a buffer frees only itself
    return EFI_SUCCESS;
  });
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Live - 1);
  EXPECT_EQ(List(), (std::vector<DOWNLOAD_FILE_DATA *>{Full}));
  M.Run([&] {
    ReleaseDownloadFileData(Full);
    return EFI_SUCCESS;
  });
  // Live was counted with both records and the buffer in place: one block went with Empty, and two
  // more, the record and its buffer, go with Full.
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Live - 3);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Find(u"RunISOBootSequence2", u"image.iso"), nullptr);
  EXPECT_TRUE(M.Pool().Faults().empty());
}

TEST_F(Records, NoMemoryForARecordLeavesTheListAsItWas) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  DOWNLOAD_FILE_DATA *Kept = Create(u"RunEFISequence2", u"vdilaunch.efi");
  // The "record created" entry takes the log's own allocations; the one after it is the record.
  const uint64_t Before = M.Pool().AllocationCount();
  // One throwaway entry measures how many allocations logging costs. If it took 2, the third
  // allocation after arming would be the record's. This relies on creation logging before it
  // allocates, and on an entry's cost not depending on its text.
  M.Run([] {
    DebugLogPrint(u"x\n");
    return EFI_SUCCESS;
  });
  const uint64_t PerEntry = M.Pool().AllocationCount() - Before;
  M.Pool().FailAllocation(PerEntry + 1);  // after the "record created" entry
  EXPECT_EQ(Create(u"RunISOBootSequence2", u"image.iso"), nullptr);
  EXPECT_EQ(List(), (std::vector<DOWNLOAD_FILE_DATA *>{Kept}));
  EXPECT_NE(testsupport::LogOf(Log).find("DEBUG: RunISOBootSequence2(): ERROR: Could not allocate pool resources\r\n"),
            std::string::npos);
}

TEST_F(Records, NoMemoryForTheHeadEndsStartUp) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  DOWNLOAD_FILE_DATA *Old = DownloadList;
  // Here the head is the first allocation, ahead of any logging, so the error entry can still be
  // written afterwards.
  M.Pool().FailAllocation(1);
  EXPECT_EQ(M.Run([] { return CreateDownloadList(); }), EFI_OUT_OF_RESOURCES);
  // The global is replaced only once the new head exists, so a failure leaves the earlier list
  // reachable.
  EXPECT_EQ(DownloadList, Old);
  EXPECT_NE(testsupport::LogOf(Log).find("DEBUG: UefiMain(): ERROR: DOWNLOAD_FILE_DATA could not allocate pool resources"),
            std::string::npos);
}

}  // namespace
}  // namespace nettest
