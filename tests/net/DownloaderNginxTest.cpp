// The downloader against a real nginx: whole files, chunking, progress, resumption, 416.
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/TestMachine.h"
#include "tests/support/Servers.h"

namespace nettest {

using namespace testsupport;
namespace {

class DownloaderNginx : public MachineTestOn<DownloaderMachine> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Server.AddFile("files/small.bin", 5000);
    Server.AddFile("files/one.bin", 1048576);
    Server.AddFile("files/three.bin", 3000000);
    Server.AddFile("files/short.bin", 1000000);
    Server.Start();
    ConfiguredNic();
  }
  std::string Base() const { return Server.BaseUrl() + "files/"; }

  Nginx Server;
};

TEST_F(DownloaderNginx, SendsOneGetWithTheFourHeadersInOrderAndStoresTheWholeFile) {
  DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin", "cloud.example");
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_START) << "untouched on success";
  // nginx answers a "bytes=0-" range with 206 and the whole file, taken like 200.
  EXPECT_EQ(D.HttpStatus, static_cast<UINT32>(HTTP_STATUS_206_PARTIAL_CONTENT));
  EXPECT_EQ(R->Completed, 1);
  EXPECT_EQ(R->ContentLength, 3000000u);
  EXPECT_EQ(R->Downloaded, 3000000u);
  EXPECT_TRUE(Bytes(R, 3000000) == Pattern(0, 3000000));

  ASSERT_EQ(Net->Requests().size(), 1u);
  const sim::SentRequest &Sent = Net->Requests()[0];
  EXPECT_EQ(Sent.Method, "GET");
  EXPECT_EQ(Sent.Url, Base() + "three.bin");
  using H = std::pair<std::string, std::string>;
  EXPECT_EQ(Sent.Headers, (std::vector<H>{{"Host", "cloud.example"},
                                          {"Range", "bytes=0-"},
                                          {"User-Agent", "DuveRizoRedi/1.0"},
                                          {"Connection", "keep-alive"}}));
  // Nothing of the HTTP layer outlives the call.
  EXPECT_EQ(Net->LiveChildren(), 0u);
  EXPECT_FALSE(BarOutlivedDownload());
}

TEST_F(DownloaderNginx, SegmentSizedChunksRedrawOnlyWhenThePercentageChanges) {
  Net->Http().MaxChunk = 1440;
  DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS);
  EXPECT_GT(Net->ResponseCalls(), 2000u);
  const std::string T = Transcript();
  // Progress lines: the empty bar at the start, the first chunk (0), each further whole
  // percentage once (1..100), and the completion redraw.
  EXPECT_EQ(Count(T, "%"), 103u) << "redraws";
  EXPECT_EQ(Count(T, " 34%"), 1u);
  EXPECT_NE(T.find("Download Completed at "), std::string::npos);
  EXPECT_TRUE(M.Console().ScreenContains("Download Completed at ")) << M.DumpScreen();
}

std::string Bar(int Full) {
  std::string Out;
  for (int Cell = 0; Cell < 50; Cell++) Out += Cell < Full ? "\u2588" : "\u2591";
  return Out;
}

TEST_F(DownloaderNginx, TheBarStartsEmptyHasOneCellAt0AndIsFullAt100) {
  Net->Http().MaxChunk = 1440;
  DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
  ASSERT_EQ(Fetch(R).Status, EFI_SUCCESS);
  const std::string T = Transcript();
  EXPECT_NE(T.find(Bar(0) + "  0%"), std::string::npos) << "before the first chunk";
  EXPECT_NE(T.find(Bar(1) + "  0%"), std::string::npos) << "the first chunk";
  EXPECT_NE(T.find(Bar(18) + " 34%"), std::string::npos);
  EXPECT_NE(T.find(Bar(50) + " 98%"), std::string::npos);
  EXPECT_NE(T.find(Bar(50) + " 100%"), std::string::npos);
}

// Reported straight to the dialog's progress view, as the downloader reports it: the bar row shows
// Percent / 2 full cells (at least one, at most all 50), never fewer than before, and the percentage
// right after the last cell.
TEST_F(DownloaderNginx, TheBarFillsPercentHalvedCellsAndNeverShrinks) {
  gDialogProgress.BarStarted(gDialogProgress.Context);
  EXPECT_TRUE(M.Console().ScreenContains(Bar(0) + "  0%")) << M.DumpScreen();
  const std::pair<UINTN, int> Steps[] = {{0, 1}, {1, 1}, {2, 2}, {33, 17}, {20, 17}, {98, 50}, {100, 50}, {250, 50}};
  for (const auto &[Percent, Cells] : Steps) {
    gDialogProgress.BarAdvanced(gDialogProgress.Context, Percent);
    char Shown[8];
    std::snprintf(Shown, sizeof(Shown), " %2u%%", static_cast<unsigned>(Percent));
    EXPECT_TRUE(M.Console().ScreenContains(Bar(Cells) + Shown)) << Percent << "\n" << M.DumpScreen();
  }
  const size_t Before = LiveBarBlocks();
  gDialogProgress.DownloadEnded(gDialogProgress.Context);
  EXPECT_EQ(LiveBarBlocks(), Before - 1) << "the bar's cells are released when the download ends";
}

// Refuses pool allocations of one size, as a firmware out of pool memory would for that one.
struct AllocationOfSizeFault {
  static inline EFI_ALLOCATE_POOL Original = nullptr;
  static inline UINTN Size = 0;
  static inline uint64_t Refused = 0;
  static EFI_STATUS EFIAPI Thunk(EFI_MEMORY_TYPE Type, UINTN Asked, VOID **Buffer) {
    if (Asked == Size) {
      Refused++;
      return EFI_OUT_OF_RESOURCES;
    }
    return Original(Type, Asked, Buffer);
  }
  static void Arm(UINTN Bytes) {
    Original = gBS->AllocatePool;
    Size = Bytes;
    Refused = 0;
    gBS->AllocatePool = Thunk;
  }
  static void Restore() { gBS->AllocatePool = Original; }
};

// The bar's cells cannot be allocated: the download goes on and completes, and the dialog shows
// its percentage with no bar cells beside it.
TEST_F(DownloaderNginx, WithoutRoomForTheBarTheDownloadStillCompletesAndShowsItsPercentage) {
  DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
  AllocationOfSizeFault::Arm(51 * sizeof(CHAR16));
  Download D = Fetch(R);
  AllocationOfSizeFault::Restore();
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(AllocationOfSizeFault::Refused, 1u);
  EXPECT_TRUE(Bytes(R, 3000000) == Pattern(0, 3000000));
  const std::string T = Transcript();
  const size_t Full = T.find(" 100%");
  ASSERT_NE(Full, std::string::npos) << T;
  EXPECT_EQ(T.find("\u2588", Full - 60), std::string::npos) << "no bar before the percentage";
  EXPECT_EQ(T.find("\u2591", Full - 60), std::string::npos) << "no bar before the percentage";
  EXPECT_TRUE(M.Console().ScreenContains("Download Completed at ")) << M.DumpScreen();
  EXPECT_FALSE(BarOutlivedDownload());
}

TEST_F(DownloaderNginx, OneMebibyteFileArrivesWithTheFirstResponseWithoutFurtherChunks) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  Net->Http().MaxChunk = 0;
  Net->Http().FillFirstResponse = true;
  DOWNLOAD_FILE_DATA *R = Record(Base(), "one.bin");
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS);
  EXPECT_EQ(Net->ResponseCalls(), 1u);
  EXPECT_TRUE(Bytes(R, 1048576) == Pattern(0, 1048576));
  const std::string L = testsupport::LogOf(Log);
  EXPECT_NE(L.find("RoundTrips[0]"), std::string::npos) << L;
  EXPECT_NE(L.find("DEBUG: FileDownloader(): Request header: Range: bytes=0-"), std::string::npos);
  EXPECT_NE(L.find("DEBUG: FileDownloader(): EFI_HTTP_STATUS_CODE[9] [SUCCESS (HTTP_STATUS_206_PARTIAL_CONTENT)]"),
            std::string::npos);
}

TEST_F(DownloaderNginx, ThePercentageIsTheIntegerQuotient) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  Net->Http().MaxChunk = 0;
  Net->Http().FillFirstResponse = true;
  DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
  ASSERT_EQ(Fetch(R).Status, EFI_SUCCESS);
  const std::string L = testsupport::LogOf(Log);
  EXPECT_NE(L.find("Downloaded 1048576 ContentLength 3000000 Percentage 34 %"), std::string::npos) << L;
  EXPECT_NE(Transcript().find(" 34%"), std::string::npos);
}

TEST_F(DownloaderNginx, AResumptionAsksForTheRestAndAppendsIt) {
  DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
  // What an earlier, interrupted attempt left behind.
  R->ContentLength = 3000000;
  R->FileBuffer = static_cast<UINT8 *>(AllocateZeroPool(3000000));
  std::string Head = Pattern(0, 1234567);
  std::memcpy(R->FileBuffer, Head.data(), Head.size());
  R->Downloaded = Head.size();
  R->WritePointer = R->FileBuffer + R->Downloaded;
  UINT8 *Buffer = R->FileBuffer;

  Download D = Fetch(R, TRUE);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(D.HttpStatus, static_cast<UINT32>(HTTP_STATUS_206_PARTIAL_CONTENT));
  EXPECT_EQ(Net->Requests().at(0).Header("Range"), "bytes=1234567-");
  EXPECT_EQ(R->FileBuffer, Buffer) << "appended in place";
  EXPECT_EQ(R->Downloaded, 3000000u);
  EXPECT_TRUE(Bytes(R, 3000000) == Pattern(0, 3000000));
}

TEST_F(DownloaderNginx, A416LeavesTheRecordAsItWas) {
  DOWNLOAD_FILE_DATA *R = Record(Base(), "short.bin");
  // The file on the server became shorter than what the record already holds.
  R->ContentLength = 3000000000ULL;
  R->FileBuffer = static_cast<UINT8 *>(AllocateZeroPool(4096));
  R->Downloaded = 2500000000ULL;
  R->WritePointer = R->FileBuffer + 17;
  DOWNLOAD_FILE_DATA Before = *R;

  Download D = Fetch(R, TRUE);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_RANGE_REFUSED);
  EXPECT_EQ(D.HttpStatus, static_cast<UINT32>(HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED));
  // An offset above 2^31 goes out as its full decimal number.
  EXPECT_EQ(Net->Requests().at(0).Header("Range"), "bytes=2500000000-");
  EXPECT_EQ(R->ContentLength, Before.ContentLength);
  EXPECT_EQ(R->Downloaded, Before.Downloaded);
  EXPECT_EQ(R->FileBuffer, Before.FileBuffer);
  EXPECT_EQ(R->WritePointer, Before.WritePointer);
  EXPECT_EQ(R->Completed, 0);
}

TEST_F(DownloaderNginx, SuccessiveDownloadsOverTheKeptAliveConnectionAllSucceed) {
  for (const char *Name : {"small.bin", "one.bin", "small.bin"}) {
    DOWNLOAD_FILE_DATA *R = Record(Base(), Name);
    ASSERT_EQ(Fetch(R).Status, EFI_SUCCESS) << Name;
    EXPECT_TRUE(Bytes(R, R->ContentLength) == Pattern(0, R->ContentLength));
  }
  EXPECT_EQ(Net->Requests().size(), 3u);
}

TEST_F(DownloaderNginx, F6IsSeenOnlyAfterAFurtherChunk) {
  Net->Http().MaxChunk = 1440;
  Net->Http().FillFirstResponse = true;
  M.Keyboard().TypeAt(0, sim::Key::F6());  // pressed before the request goes out
  DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
  Download D = Fetch(R);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_USER_CANCELLED);
  // The first response and one further chunk were received; the chunk that arrived with the
  // key is not stored.
  EXPECT_EQ(Net->ResponseCalls(), 2u);
  EXPECT_EQ(R->Downloaded, 1440u);
  EXPECT_EQ(R->Completed, 0);
  EXPECT_TRUE(Bytes(R, 1440) == Pattern(0, 1440));
}

TEST_F(DownloaderNginx, AUrlOf100CharactersIsRefusedBeforeAnyTraffic) {
  std::string Base = Server.BaseUrl() + "files/";
  std::string Name(100 - Base.size(), 'a');
  DOWNLOAD_FILE_DATA *R = Record(Base, Name);
  Download D = Fetch(R);
  EXPECT_EQ(D.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_GENERIC);
  EXPECT_TRUE(Net->Requests().empty());
  EXPECT_EQ(Net->LiveChildren(), 0u);

  // 99 characters still fit (and the server answers 404 for the name).
  DOWNLOAD_FILE_DATA *Fits = Record(Base, Name.substr(1));
  EXPECT_EQ(Fetch(Fits).ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(Net->Requests().size(), 1u);
}

TEST_F(DownloaderNginx, WithoutAConfiguredInterfaceNothingIsSentAndTheResultIsAnError) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  DOWNLOAD_FILE_DATA *R = Record(Base(), "small.bin");
  // The mark is gone (a new discovery), and then the list itself is gone.
  reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(GetFirstNode(&PrivateIfConfig->Link))->Configured = 0;
  const size_t Live = M.Pool().OutstandingAllocations();
  for (bool Listed : {true, false}) {
    SCOPED_TRACE(Listed);
    if (!Listed) PrivateIfConfig = nullptr;
    Download D = Fetch(R);
    // An error: the callers take a success status for a finished download.
    EXPECT_TRUE(EFI_ERROR(D.Status));
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_NETWORK_DRIVER);
    EXPECT_EQ(R->Completed, 0);
    EXPECT_EQ(R->FileBuffer, nullptr);
    EXPECT_EQ(M.Pool().OutstandingAllocations(), Live) << M.Pool().LeakReport();
  }
  EXPECT_TRUE(Net->Requests().empty());
  EXPECT_EQ(Net->LiveChildren(), 0u);
  EXPECT_NE(testsupport::LogOf(Log).find("DEBUG: FileDownloader(): ERROR: NicHandle is NULL"), std::string::npos);
}

TEST_F(DownloaderNginx, AnEventThatCannotBeCreatedStopsTheDownloadWithErrorCode0) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  struct Case {
    EFI_EVENT_NOTIFY Notify;
    size_t Requests;
    const char *Line;
  };
  const Case Cases[] = {
      {RequestNotify, 0, "DEBUG: FileDownloader(): ERROR: Event Creation Failed"},
      // The request went out, but a response whose completion could never be seen is not
      // asked for.
      {ResponseNotify, 1, "DEBUG: FileDownloader(): ERROR: CreateEvent Failed [9]"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Requests);
    const size_t RequestsBefore = Net->Requests().size();
    const uint64_t ResponsesBefore = Net->ResponseCalls();
    DOWNLOAD_FILE_DATA *R = Record(Base(), "small.bin");
    CreateEventFault::Arm(EVT_NOTIFY_SIGNAL, C.Notify);
    Download D = Fetch(R);
    EXPECT_EQ(CreateEventFault::Refused, 1u);
    CreateEventFault::Restore();
    EXPECT_EQ(D.Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_GENERIC);
    EXPECT_EQ(Net->Requests().size() - RequestsBefore, C.Requests);
    EXPECT_EQ(Net->ResponseCalls(), ResponsesBefore);
    EXPECT_EQ(R->FileBuffer, nullptr);
    EXPECT_EQ(Net->LiveChildren(), 0u);
    EXPECT_EQ(M.Events().OpenEvents(), 0u) << "the event that was made is closed";
    EXPECT_FALSE(BarOutlivedDownload());
    EXPECT_NE(testsupport::LogOf(Log).find(C.Line), std::string::npos);
  }
  // The firmware model reports a token signalled through an event that is not open.
  EXPECT_TRUE(M.Faults().empty()) << M.Report();
  // And the next download, with events to be had, succeeds.
  DOWNLOAD_FILE_DATA *R = Record(Base(), "small.bin");
  EXPECT_EQ(Fetch(R).Status, EFI_SUCCESS);
}

TEST_F(DownloaderNginx, FurtherChunksNeitherAllocateNorLog) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  // Ten times as many chunks, each percentage still reached: the same allocations and the same
  // log entries.
  struct Run {
    uint64_t Chunks, Allocations;
    size_t Entries;
  };
  std::vector<Run> Runs;
  for (size_t Segment : {14400u, 1440u}) {
    SCOPED_TRACE(Segment);
    Net->Http().MaxChunk = Segment;
    DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
    const uint64_t Calls = Net->ResponseCalls();
    const uint64_t Allocations = M.Pool().AllocationCount();
    const size_t Entries = Count(testsupport::LogOf(Log), "\r");
    ASSERT_EQ(Fetch(R).Status, EFI_SUCCESS);
    ExpectRecordInvariants(R);
    Runs.push_back({Net->ResponseCalls() - Calls, M.Pool().AllocationCount() - Allocations,
                    Count(testsupport::LogOf(Log), "\r") - Entries});
  }
  EXPECT_GT(Runs[1].Chunks, 9 * Runs[0].Chunks);
  EXPECT_EQ(Runs[1].Allocations, Runs[0].Allocations);
  EXPECT_EQ(Runs[1].Entries, Runs[0].Entries);
}

TEST_F(DownloaderNginx, ALayerThatOverstatesTheBodyLengthIsNotReadPastItsBuffer) {
  // Whole 1 MiB chunks, and one byte more than the receive buffer holds reported: at the
  // first response, or at the third.
  Net->Http().MaxChunk = 0;
  Net->Http().FillFirstResponse = true;
  Net->Http().FillEveryResponse = true;
  Net->Http().OverstateBodyLength = 1;
  for (uint64_t From : {1u, 3u}) {
    SCOPED_TRACE(From);
    Net->Http().OverstateFromResponse = From;
    DOWNLOAD_FILE_DATA *R = Record(Base(), "three.bin");
    Download D = Fetch(R);
    EXPECT_EQ(D.Status, EFI_ABORTED);
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
    EXPECT_EQ(R->Completed, 0);
    ExpectRecordInvariants(R);
    EXPECT_EQ(R->Downloaded, (From - 1) * 1048576);
    EXPECT_TRUE(Bytes(R, R->Downloaded) == Pattern(0, R->Downloaded));
  }
}

}  // namespace
}  // namespace nettest
