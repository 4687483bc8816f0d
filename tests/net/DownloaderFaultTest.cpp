// The downloader against a server that misbehaves: stalls, resets, wrong ranges, bad lengths.
#include <gtest/gtest.h>

#include "tests/support/TestMachine.h"
#include "tests/support/Servers.h"
#include "tests/support/TestServer.h"

namespace nettest {

using namespace testsupport;
namespace {

using Fault = boottest::TestServer::Fault;

class DownloaderFaults : public MachineTestOn<DownloaderMachine> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(Server.Ok());
    ConfiguredNic();
  }

  // Size bytes of the pattern at /Name, every request for it answered as F says.
  void Serve(const std::string &Name, size_t Size, Fault F = {Fault::File}) {
    F.Repeats = true;
    Server.Put("/" + Name, Pattern(0, Size));
    Server.AddFault("/" + Name, F);
  }
  DOWNLOAD_FILE_DATA *Served(const std::string &Name, size_t Size, Fault F = {Fault::File}) {
    Serve(Name, Size, F);
    return Record(Server.BaseUrl(), Name);
  }

  boottest::TestServer Server{0};
};

TEST_F(DownloaderFaults, AStallTimesOutKeepingTheBytesAndAResumptionAppendsExactlyTheRest) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  DOWNLOAD_FILE_DATA *R = Served("stall", 3000000, {Fault::Stall, 1000000});
  const uint64_t Start = M.Clock().NowUs();
  Download D = Fetch(R);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_NETWORK_TIMEOUT);
  EXPECT_EQ(R->Completed, 0);
  ASSERT_EQ(R->Downloaded, 1000000u);
  EXPECT_EQ(R->WritePointer, R->FileBuffer + 1000000);
  EXPECT_TRUE(Bytes(R, 1000000) == Pattern(0, 1000000));
  // Ten ticks of the clock's seconds: at least nine seconds of machine time. Polls made while the
  // first megabyte was still in flight cost machine time too, and how many there are follows the
  // host's load, so the upper bound only says the wait ended long before a second round of ticks.
  const uint64_t Waited = M.Clock().NowUs() - Start;
  EXPECT_GE(Waited, 9000000u);
  EXPECT_LT(Waited, 19000000u);
  EXPECT_NE(testsupport::LogOf(Log).find("ERROR Poll TIMEOUT: Host Not Responding"), std::string::npos);
  ExpectRecordInvariants(R);

  UINT8 *Buffer = R->FileBuffer;
  Download Again = Fetch(R, TRUE);
  ASSERT_EQ(Again.Status, EFI_SUCCESS) << Again.ErrorCode;
  EXPECT_EQ(Net->Requests().at(1).Header("Range"), "bytes=1000000-");
  EXPECT_EQ(R->FileBuffer, Buffer);
  EXPECT_EQ(R->Downloaded, 3000000u);
  EXPECT_EQ(R->Completed, 1);
  EXPECT_TRUE(Bytes(R, 3000000) == Pattern(0, 3000000));
}

TEST_F(DownloaderFaults, AStallEndsInBoundedTimeEvenWhenTheClockCannotBeRead) {
  DOWNLOAD_FILE_DATA *R = Served("stall", 3000000, {Fault::Stall, 1000000});
  // Once the first megabyte is in, every clock reading fails: the wait must still end.
  bool ClockBroken = false;
  M.OnIdle([&] {
    if (!ClockBroken && R->Downloaded >= 1000000) {
      ClockBroken = true;
      M.Clock().FailGetTime(EFI_DEVICE_ERROR);
    }
  });
  Download D = Fetch(R);
  ASSERT_TRUE(ClockBroken);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_NETWORK_TIMEOUT);
  EXPECT_EQ(R->Downloaded, 1000000u);
  EXPECT_TRUE(Bytes(R, 1000000) == Pattern(0, 1000000));
}

TEST_F(DownloaderFaults, AConnectionLostMidBodyEndsWithErrorCode4AndKeepsWhatArrived) {
  const std::pair<const char *, Fault> Losses[] = {{"reset", {Fault::Reset, 700000}}, {"close", {Fault::DropAfter, 700000}}};
  for (const auto &[Name, Loss] : Losses) {
    SCOPED_TRACE(Name);
    DOWNLOAD_FILE_DATA *R = Served(Name, 2000000, Loss);
    Download D = Fetch(R);
    EXPECT_TRUE(EFI_ERROR(D.Status));
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_NETWORK_TIMEOUT);
    EXPECT_EQ(R->Completed, 0);
    EXPECT_LE(R->Downloaded, 700000u);
    EXPECT_GT(R->Downloaded, 0u);
    EXPECT_TRUE(Bytes(R, R->Downloaded) == Pattern(0, R->Downloaded));
    ExpectRecordInvariants(R);
  }
  EXPECT_EQ(Net->LiveChildren(), 0u);
}

TEST_F(DownloaderFaults, ACallThatFindsTheConnectionGoneIsNotStartedAndLeavesTheChild) {
  Net->Http().NotStartedAfterClose = true;
  DOWNLOAD_FILE_DATA *R = Served("close", 2000000, {Fault::DropAfter, 300000});
  Download D = Fetch(R);
  if (D.Status == EFI_NOT_STARTED) {
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_NETWORK_DRIVER);
    EXPECT_EQ(D.HttpStatus, 0u) << "Condition 4 clears the status";
    EXPECT_EQ(Net->LiveChildren(), 1u) << "the child is not touched again";
  } else {
    // The close was noticed while a chunk was awaited.
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_NETWORK_TIMEOUT);
  }
  EXPECT_EQ(M.Handles().OpenCount(Net->NicAt(0).Handle(), gEfiHttpServiceBindingProtocolGuid), 0u);
  EXPECT_EQ(R->Downloaded, 300000u);
}

TEST_F(DownloaderFaults, A200ToAResumptionStartsOverInAFreshBuffer) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  Serve("ignore-range", 800000, {Fault::Whole});
  DOWNLOAD_FILE_DATA *R = Partial(Server.BaseUrl(), "ignore-range", 1000, 5000);
  UINT8 *Old = R->FileBuffer;
  Download D = Fetch(R, TRUE);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(D.HttpStatus, static_cast<UINT32>(HTTP_STATUS_200_OK));
  EXPECT_EQ(Net->Requests().at(0).Header("Range"), "bytes=1000-");
  EXPECT_FALSE(M.Pool().IsLive(Old) && R->FileBuffer != Old) << "the earlier buffer is released";
  EXPECT_EQ(R->ContentLength, 800000u);
  EXPECT_EQ(R->Downloaded, 800000u);
  EXPECT_TRUE(Bytes(R, 800000) == Pattern(0, 800000));
  EXPECT_NE(testsupport::LogOf(Log).find("DEBUG: FileDownloader(): Forced resume OFF"), std::string::npos);
}

TEST_F(DownloaderFaults, A206ThatDoesNotContinueTheRecordIsNeverStitchedOn) {
  // From byte 3000 while the record ends at 1000: the record starts over, nothing is appended.
  Serve("wrong-range", 5000, {Fault::Offset, 3000});
  DOWNLOAD_FILE_DATA *R = Partial(Server.BaseUrl(), "wrong-range", 1000, 5000);
  UINT8 *Old = R->FileBuffer;
  Download D = Fetch(R, TRUE);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(R->Downloaded, 0u);
  EXPECT_EQ(R->FileBuffer, nullptr);
  EXPECT_EQ(R->WritePointer, nullptr);
  EXPECT_FALSE(M.Pool().IsLive(Old));

  ExpectRecordInvariants(R);

  // Asked for the whole file, answered with a part that does not begin at byte 0: nothing is
  // stored as if it were the file.
  DOWNLOAD_FILE_DATA *Fresh = Served("wrong-range-fresh", 5000, {Fault::Offset, 3000});
  Download F = Fetch(Fresh);
  EXPECT_EQ(F.Status, EFI_ABORTED);
  EXPECT_EQ(F.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(F.HttpStatus, static_cast<UINT32>(HTTP_STATUS_206_PARTIAL_CONTENT));
  EXPECT_EQ(Fresh->FileBuffer, nullptr);
  EXPECT_EQ(Fresh->ContentLength, 0u);
  EXPECT_EQ(Fresh->Downloaded, 0u);

  // The next attempt (not resuming: the record holds nothing) fetches the whole file.
  Serve("range-from-0", 5000, {Fault::Offset, 0});
  DOWNLOAD_FILE_DATA *Whole = Partial(Server.BaseUrl(), "range-from-0", 1000, 5000);
  Download W = Fetch(Whole, TRUE);
  ASSERT_EQ(W.Status, EFI_SUCCESS) << W.ErrorCode;
  EXPECT_TRUE(Bytes(Whole, 5000) == Pattern(0, 5000)) << "a 206 from byte 0 is the whole file";
}

struct LengthCase {
  Fault Length;
  EFI_STATUS Status;
  UINT32 ErrorCode;
};

TEST_F(DownloaderFaults, AFreshDownloadWithoutAUsableContentLengthAllocatesNothing) {
  Net->Http().LenientContentLength = true;  // the values reach the product as the server sent them
  const LengthCase Cases[] = {
      {.Length = {Fault::NoLength}, .Status = EFI_PROTOCOL_ERROR, .ErrorCode = ERROR_CODE_GENERIC},
      {.Length = {Fault::BadLength, 0, 0, false, "abc"}, .Status = EFI_INVALID_PARAMETER,
       .ErrorCode = ERROR_CODE_GENERIC},
      {.Length = {Fault::BadLength, 0, 0, false, "12abc"}, .Status = EFI_INVALID_PARAMETER,
       .ErrorCode = ERROR_CODE_GENERIC},
      {.Length = {Fault::BadLength, 0, 0, false, "0"}, .Status = EFI_PROTOCOL_ERROR, .ErrorCode = ERROR_CODE_GENERIC},
      {.Length = {Fault::BadLength, 0, 0, false, "99999999999999999999999"}, .Status = EFI_UNSUPPORTED,
       .ErrorCode = ERROR_CODE_GENERIC},
  };
  int Index = 0;
  for (const LengthCase &Case : Cases) {
    SCOPED_TRACE(Case.Length.Text.empty() ? "no length" : Case.Length.Text);
    DOWNLOAD_FILE_DATA *R = Served("length-" + std::to_string(Index++), 5000, Case.Length);
    Download D = Fetch(R);
    EXPECT_EQ(D.Status, Case.Status);
    EXPECT_EQ(D.ErrorCode, Case.ErrorCode);
    EXPECT_EQ(R->FileBuffer, nullptr);
    EXPECT_EQ(R->ContentLength, 0u);
    EXPECT_EQ(R->Downloaded, 0u);
  }
}

TEST_F(DownloaderFaults, ABodyLongerThanContentLengthIsNeverWrittenPastTheBuffer) {
  // The whole chunked body (6000) in the first response, against a length of 2000.
  Net->Http().MaxChunk = 0;
  Net->Http().FillFirstResponse = true;
  DOWNLOAD_FILE_DATA *First = Served("chunked-longer", 6000, {Fault::ChunkedLonger, 2000});
  Download D = Fetch(First);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(First->FileBuffer, nullptr) << "the record is left as it was";
  EXPECT_EQ(First->Downloaded, 0u);

  // In segments: each further chunk is given room for what the file has left and no more, so the
  // layer hands over the declared 2000 bytes (the start of the body) and the rest is never asked
  // for, as with a plain body longer than its Content-Length. The model's pool blocks are exact,
  // so a byte written past the buffer would be a report of the sanitizer build.
  Net->Http().MaxChunk = 1440;
  Net->Http().FillFirstResponse = false;
  DOWNLOAD_FILE_DATA *Later = Served("chunked-longer-again", 6000, {Fault::ChunkedLonger, 2000});
  Download L = Fetch(Later);
  EXPECT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(Later->ContentLength, 2000u);
  EXPECT_EQ(Later->Downloaded, 2000u);
  EXPECT_EQ(Later->Completed, 1);
  EXPECT_TRUE(Bytes(Later, 2000) == Pattern(0, 2000));
  EXPECT_TRUE(M.Faults().empty()) << M.Report();
}

TEST_F(DownloaderFaults, AContentLengthShorterThanTheBodyGivesTheDeclaredBytes) {
  DOWNLOAD_FILE_DATA *R = Served("short-length", 5000, {Fault::LongerBody, 3000});
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS);
  EXPECT_EQ(R->ContentLength, 3000u);
  EXPECT_EQ(R->Downloaded, 3000u);
  EXPECT_TRUE(Bytes(R, 3000) == Pattern(0, 3000));
}

TEST_F(DownloaderFaults, ATrickleOfAFewBytesASecondStillCompletes) {
  Net->Http().IdleWaitUs = 1000;  // virtual time roughly in step with real time
  DOWNLOAD_FILE_DATA *R = Served("trickle", 12, {Fault::Trickle, 4});
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_TRUE(Bytes(R, 12) == Pattern(0, 12));
}

// The firmware's layer completes the first response with the first body segment, not with the
// headers alone: a small file whose body the server writes well after its headers is still whole
// after the first response, so a key pressed before the download is never read (F6 is looked at
// only between further chunks), however the server's two writes are spaced.
TEST_F(DownloaderFaults, ABodyWrittenLateAfterItsHeadersStillComesWithTheFirstResponse) {
  M.Keyboard().TypeAt(0, sim::Key::F6());
  DOWNLOAD_FILE_DATA *R = Served("late-body", 256, {Fault::LateBody, 300});
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(Net->ResponseCalls(), 1u);
  EXPECT_EQ(R->Downloaded, 256u);
  EXPECT_EQ(R->Completed, 1);
  EXPECT_TRUE(Bytes(R, 256) == Pattern(0, 256));
  EXPECT_EQ(M.Keyboard().KeysRead(), 0u);
}

TEST_F(DownloaderFaults, OversizedOrGarbageHeadersFailWithErrorCode1) {
  const std::pair<const char *, Fault> Heads[] = {{"huge-header", {Fault::HugeHeader}}, {"garbage", {Fault::Garbage}}};
  for (const auto &[Name, Head] : Heads) {
    SCOPED_TRACE(Name);
    DOWNLOAD_FILE_DATA *R = Served(Name, 5000, Head);
    Download D = Fetch(R);
    EXPECT_TRUE(EFI_ERROR(D.Status));
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
    EXPECT_EQ(R->FileBuffer, nullptr);
  }
  EXPECT_EQ(Net->LiveChildren(), 0u);
}

// Every status the server may answer with: 200 and 206 are taken (elsewhere); any other, 202
// included, ends the download with ErrorCode 1, nothing stored, and the status's text for the log
// and screen.
struct StatusRow {
  int Code;
  EFI_STATUS Status;
  UINT32 ErrorCode;  // 10: untouched
  UINT32 HttpStatus;
  const char16_t *Text;
};

constexpr StatusRow kStatuses[] = {
    {.Code = 202, .Status = EFI_ABORTED, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
     .HttpStatus = HTTP_STATUS_202_ACCEPTED, .Text = u"SUCCESS (HTTP_STATUS_202_ACCEPTED)"},
    {.Code = 404, .Status = EFI_ABORTED, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
     .HttpStatus = HTTP_STATUS_404_NOT_FOUND, .Text = u"ERROR (HTTP_STATUS_404_NOT_FOUND)"},
    {.Code = 403, .Status = EFI_ABORTED, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
     .HttpStatus = HTTP_STATUS_403_FORBIDDEN, .Text = u"ERROR (ForHTTP_STATUS_403_FORBIDDENbidden)"},
    {.Code = 500, .Status = EFI_ABORTED, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
     .HttpStatus = HTTP_STATUS_500_INTERNAL_SERVER_ERROR, .Text = u"ERROR (HTTP_STATUS_500_INTERNAL_SERVER_ERROR)"},
    {.Code = 301, .Status = EFI_ABORTED, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
     .HttpStatus = HTTP_STATUS_301_MOVED_PERMANENTLY, .Text = u"ERROR (HTTP_STATUS_301_MOVED_PERMANENTLY)"},
    {.Code = 204, .Status = EFI_ABORTED, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
     .HttpStatus = HTTP_STATUS_204_NO_CONTENT, .Text = u"SUCCESS (HTTP_STATUS_204_NO_CONTENT)"},
    {.Code = 299, .Status = EFI_ABORTED, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
     .HttpStatus = HTTP_STATUS_UNSUPPORTED_STATUS, .Text = u"ERROR 0 (HTTP_STATUS_UNSUPPORTED_STATUS)"},
};

TEST_F(DownloaderFaults, EachStatusEndsAsItsRowSays) {
  for (const StatusRow &Row : kStatuses) {
    SCOPED_TRACE(Row.Code);
    DOWNLOAD_FILE_DATA *R = Served("status-" + std::to_string(Row.Code), 4000, {Fault::Status, 0, Row.Code});
    Download D = Fetch(R);
    EXPECT_EQ(D.Status, Row.Status);
    EXPECT_EQ(D.ErrorCode, Row.ErrorCode);
    EXPECT_EQ(D.HttpStatus, Row.HttpStatus);
    EXPECT_EQ(std::u16string(HttpStatusText(D.HttpStatus)), std::u16string(Row.Text));
    if (EFI_ERROR(D.Status)) {
      EXPECT_EQ(R->FileBuffer, nullptr);
      EXPECT_EQ(R->Downloaded, 0u);
    } else {
      EXPECT_TRUE(Bytes(R, 4000) == Pattern(0, 4000));
    }
  }
  EXPECT_EQ(Net->LiveChildren(), 0u);
}

}  // namespace
}  // namespace nettest
