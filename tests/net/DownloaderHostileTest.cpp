// The downloader against answers that are no file or contradict themselves: statuses that carry
// no file, partial answers that do not say where they belong, two different lengths or ranges, a
// signature of the wrong size, chunks without bytes, and a file that changed between attempts.
// Each is refused before anything is stored (and for a fresh download, before anything is
// allocated for it), with the codes the callers already know.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/TestMachine.h"
#include "tests/support/Servers.h"
#include "tests/support/TestServer.h"

namespace nettest {

using namespace testsupport;
namespace {

using Fault = boottest::TestServer::Fault;

constexpr size_t kSize = 5000;

class DownloaderHostile : public MachineTestOn<DownloaderMachine> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(Server.Ok());
    ConfiguredNic();
    // The headers reach the product as the server sent them, as the firmware's layer hands them over.
    Net->Http().LenientContentLength = true;
  }

  // Every request for /Name answered with Head (status line and headers) and Body.
  void Answer(const std::string &Name, const std::string &Head, const std::string &Body) {
    Bodies.push_back(Body);
    Fault F{Fault::Raw};
    F.Text = Head;
    F.Content = &Bodies.back();
    F.Repeats = true;
    Server.Put("/" + Name, Body);
    Server.AddFault("/" + Name, F);
  }
  DOWNLOAD_FILE_DATA *Answered(const std::string &Name, const std::string &Head, const std::string &Body) {
    Answer(Name, Head, Body);
    return Record(Server.BaseUrl(), Name);
  }

  std::string LogText() { return Stick == nullptr ? "" : testsupport::LogOf(*Stick); }

  boottest::TestServer Server{0};
  std::deque<std::string> Bodies;
  sim::Volume *Stick = nullptr;
};

std::string Length(size_t N) { return "Content-Length: " + std::to_string(N) + "\r\n"; }

// ---- Statuses: only 200 and 206 carry the file ----

struct StatusRow {
  int Code;
  UINT32 HttpStatus;
};

TEST_F(DownloaderHostile, AStatusThatCarriesNoFileIsNeverStoredAsTheFile) {
  // Each answered with the whole file and its length, as a server or a portal may.
  constexpr StatusRow kRows[] = {
      {.Code = 201, .HttpStatus = HTTP_STATUS_201_CREATED},
      {.Code = 202, .HttpStatus = HTTP_STATUS_202_ACCEPTED},
      {.Code = 203, .HttpStatus = HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION},
      {.Code = 204, .HttpStatus = HTTP_STATUS_204_NO_CONTENT},
      {.Code = 205, .HttpStatus = HTTP_STATUS_205_RESET_CONTENT},
  };
  for (const StatusRow &Row : kRows) {
    SCOPED_TRACE(Row.Code);
    DOWNLOAD_FILE_DATA *R = Answered("status-" + std::to_string(Row.Code),
                                     "HTTP/1.1 " + std::to_string(Row.Code) + " Status\r\n" + Length(kSize),
                                     Pattern(0, kSize));
    Download D = Fetch(R);
    EXPECT_EQ(D.Status, EFI_ABORTED);
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
    EXPECT_EQ(D.HttpStatus, Row.HttpStatus);
    EXPECT_EQ(R->FileBuffer, nullptr);
    EXPECT_EQ(R->ContentLength, 0u);
    EXPECT_EQ(R->Completed, 0);
  }
}

// A layer that hands over an interim answer (100 Continue) with the file behind it as its body.
TEST_F(DownloaderHostile, AnInterimAnswerIsNotTheAnswer) {
  Net->Http().InterimAsFinal = true;
  DOWNLOAD_FILE_DATA *R = Answered("continue",
                                   "HTTP/1.1 100 Continue\r\n" + Length(kSize) + "\r\nHTTP/1.1 200 OK\r\n" + Length(kSize),
                                   Pattern(0, kSize));
  Download D = Fetch(R);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(D.HttpStatus, static_cast<UINT32>(HTTP_STATUS_100_CONTINUE));
  EXPECT_EQ(R->FileBuffer, nullptr);
}

// ---- Answers that contradict themselves or do not say what they are ----

struct AnswerRow {
  const char *Name;
  std::string Head;  // status line and headers
  bool Taken;        // stored as the whole file
};

TEST_F(DownloaderHostile, AFreshDownloadTakesA206OnlyWhenItSaysItIsTheWholeFile) {
  const std::string Whole = "HTTP/1.1 206 Partial Content\r\n" + Length(kSize);
  const AnswerRow Rows[] = {
      {"the whole range", Whole + "Content-Range: bytes 0-4999/5000\r\n", true},
      {"no Content-Range", Whole, false},
      {"an unknown total", Whole + "Content-Range: bytes 0-4999/*\r\n", false},
      {"junk after the total", Whole + "Content-Range: bytes 0-4999/5000x\r\n", false},
      {"a second range after the total", Whole + "Content-Range: bytes 0-4999/5000, 0-9/5000\r\n", false},
      {"a part of the file", Whole + "Content-Range: bytes 0-2999/5000\r\n", false},
      {"a Content-Length other than the range's",
       "HTTP/1.1 206 Partial Content\r\n" + Length(4000) + "Content-Range: bytes 0-4999/5000\r\n", false},
      {"two different Content-Length", "HTTP/1.1 200 OK\r\n" + Length(100) + Length(kSize), false},
      {"two different Content-Length, the true one first", "HTTP/1.1 200 OK\r\n" + Length(kSize) + Length(100), false},
      {"the same Content-Length twice", "HTTP/1.1 200 OK\r\n" + Length(kSize) + Length(kSize), true},
      {"two different Content-Range",
       Whole + "Content-Range: bytes 0-4999/5000\r\nContent-Range: bytes 0-4999/6000\r\n", false},
  };
  int Index = 0;
  for (const AnswerRow &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    DOWNLOAD_FILE_DATA *R = Answered("fresh-" + std::to_string(Index++), Row.Head, Pattern(0, kSize));
    Download D = Fetch(R);
    if (Row.Taken) {
      ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
      EXPECT_EQ(R->Completed, 1);
      EXPECT_TRUE(Bytes(R, kSize) == Pattern(0, kSize));
    } else {
      EXPECT_EQ(D.Status, EFI_ABORTED);
      EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
      EXPECT_EQ(R->FileBuffer, nullptr);
      EXPECT_EQ(R->ContentLength, 0u);
    }
    ExpectRecordInvariants(R);
  }
}

TEST_F(DownloaderHostile, AResumptionAppendsOnlyTheExactRestOfTheFile) {
  // The record holds 1000 of 5000 bytes; the answer carries the bytes from 1000 on.
  const std::string Part = "HTTP/1.1 206 Partial Content\r\n";
  const AnswerRow Rows[] = {
      {"the exact rest", Part + Length(4000) + "Content-Range: bytes 1000-4999/5000\r\n", true},
      {"the exact rest without Content-Length", Part + "Content-Range: bytes 1000-4999/5000\r\n", true},
      {"no Content-Range", Part + Length(4000), false},
      {"an unknown total", Part + Length(4000) + "Content-Range: bytes 1000-4999/*\r\n", false},
      {"junk after the total", Part + Length(4000) + "Content-Range: bytes 1000-4999/5000;\r\n", false},
      {"ends before the file's last byte", Part + Length(3000) + "Content-Range: bytes 1000-3999/5000\r\n", false},
      {"another total", Part + Length(4000) + "Content-Range: bytes 1000-5999/6000\r\n", false},
      {"a Content-Length other than the range's", Part + Length(3000) + "Content-Range: bytes 1000-4999/5000\r\n",
       false},
  };
  int Index = 0;
  for (const AnswerRow &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const std::string Name = "resume-" + std::to_string(Index++);
    Answer(Name, Row.Head, Pattern(1000, kSize));
    DOWNLOAD_FILE_DATA *R = Partial(Server.BaseUrl(), Name, 1000, kSize);
    Download D = Fetch(R, TRUE);
    if (Row.Taken) {
      ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
      EXPECT_TRUE(Bytes(R, kSize) == Pattern(0, kSize));
    } else {
      EXPECT_EQ(D.Status, EFI_ABORTED);
      EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
      // Nothing is stitched on; the next attempt fetches the whole file.
      EXPECT_EQ(R->FileBuffer, nullptr);
      EXPECT_EQ(R->Downloaded, 0u);
    }
    ExpectRecordInvariants(R);
  }
}

// ---- A file of one size only: the signature ----

struct SizeRow {
  size_t Announced;
  bool Taken;
};

TEST_F(DownloaderHostile, ASignatureOfAnotherSizeIsRefusedBeforeAnythingIsAllocatedForIt) {
  Stick = &testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  constexpr SizeRow kRows[] = {{256, true}, {255, false}, {257, false}, {32768, false}};
  for (const SizeRow &Row : kRows) {
    SCOPED_TRACE(Row.Announced);
    const std::string Name = "sig-" + std::to_string(Row.Announced) + ".RSIG";
    Server.Put("/" + Name, Pattern(0, Row.Announced));
    DOWNLOAD_FILE_DATA *R = Record(Server.BaseUrl(), Name);
    R->ExpectedLength = 256;
    M.Pool().RecordAttemptSizes();
    Download D = Fetch(R);
    bool Allocated = false;
    for (size_t Size : M.Pool().AttemptSizes()) Allocated = Allocated || Size == Row.Announced;
    if (Row.Taken) {
      ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
      EXPECT_TRUE(Bytes(R, 256) == Pattern(0, 256));
    } else {
      EXPECT_EQ(D.Status, EFI_ABORTED);
      EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
      EXPECT_EQ(D.HttpStatus, static_cast<UINT32>(HTTP_STATUS_206_PARTIAL_CONTENT));
      EXPECT_EQ(R->FileBuffer, nullptr);
      EXPECT_FALSE(Allocated) << "memory was asked for the announced " << Row.Announced << " bytes";
      EXPECT_NE(LogText().find("DEBUG: FileDownloader(): ERROR: Content-Length [" + std::to_string(Row.Announced) +
                               "] is not the file's size [256]"),
                std::string::npos);
    }
  }
}

// ---- Progress: a chunk without bytes fails the attempt; the resumption takes over ----

TEST_F(DownloaderHostile, ChunksThatCompleteWithoutBytesEndTheAttemptAndTheResumptionFinishes) {
  Server.Put("/empty-chunks", Pattern(0, 3000000));
  Net->Http().EmptyFromResponse = 2;  // the first response has its bytes, every later one none
  DOWNLOAD_FILE_DATA *R = Record(Server.BaseUrl(), "empty-chunks");
  const uint64_t Start = M.Clock().NowUs();
  Download D = Fetch(R);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_NETWORK_TIMEOUT);
  EXPECT_EQ(R->Completed, 0);
  EXPECT_GT(R->Downloaded, 0u);
  EXPECT_TRUE(Bytes(R, R->Downloaded) == Pattern(0, R->Downloaded));
  EXPECT_LT(M.Clock().NowUs() - Start, 1000000u) << "ended at the first empty chunk, without waiting";
  ExpectRecordInvariants(R);

  Net->Http().EmptyFromResponse = 0;
  const UINTN Kept = R->Downloaded;
  Download Again = Fetch(R, TRUE);
  ASSERT_EQ(Again.Status, EFI_SUCCESS) << Again.ErrorCode;
  EXPECT_EQ(Server.Requests().back().Range, "bytes=" + std::to_string(Kept) + "-");
  EXPECT_TRUE(Bytes(R, 3000000) == Pattern(0, 3000000));
}

// ---- A file that changes between attempts: the resumption is validated ----

TEST_F(DownloaderHostile, AResumptionAsksIfRangeAndTakesAChangedFileWhole) {
  Stick = &testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  const std::string Old = Pattern(0, 3000000);
  const std::string New = Pattern(7, 2500007);  // other bytes, other size
  Server.PutTagged("/tool", Old, "\"v1\"");
  Server.AddFault("/tool", {Fault::DropAfter, 1000000});
  DOWNLOAD_FILE_DATA *R = Record(Server.BaseUrl(), "tool");
  Download First = Fetch(R);
  ASSERT_EQ(First.ErrorCode, ERROR_CODE_NETWORK_TIMEOUT);
  ASSERT_GT(R->Downloaded, 0u);
  const std::string Kept = "bytes=" + std::to_string(R->Downloaded) + "-";
  EXPECT_STREQ(R->Validator, "\"v1\"");

  // Unchanged: the rest is appended.
  DOWNLOAD_FILE_DATA *Same = Partial(Server.BaseUrl(), "tool", 1000000, 3000000, "\"v1\"");
  Server.PutTagged("/tool", Old, "\"v1\"");
  Download S = Fetch(Same, TRUE);
  ASSERT_EQ(S.Status, EFI_SUCCESS) << S.ErrorCode;
  EXPECT_EQ(Server.Requests().back().IfRange, "\"v1\"");
  EXPECT_EQ(S.HttpStatus, static_cast<UINT32>(HTTP_STATUS_206_PARTIAL_CONTENT));
  EXPECT_EQ(Same->Replaced, 0);
  EXPECT_TRUE(Bytes(Same, 3000000) == Old);

  // Changed: the server sends the new file whole, which replaces what was kept.
  Server.PutTagged("/tool", New, "\"v2\"");
  Download C = Fetch(R, TRUE);
  ASSERT_EQ(C.Status, EFI_SUCCESS) << C.ErrorCode;
  EXPECT_EQ(Server.Requests().back().Range, Kept);
  EXPECT_EQ(Server.Requests().back().IfRange, "\"v1\"");
  EXPECT_EQ(C.HttpStatus, static_cast<UINT32>(HTTP_STATUS_200_OK));
  EXPECT_EQ(R->ContentLength, New.size());
  EXPECT_TRUE(Bytes(R, New.size()) == New);
  EXPECT_EQ(R->Replaced, 1);
  EXPECT_STREQ(R->Validator, "\"v2\"");
  EXPECT_NE(LogText().find("DEBUG: FileDownloader(): Request header: If-Range: \"v1\""), std::string::npos);
  EXPECT_NE(LogText().find("DEBUG: FileDownloader(): The file has changed on the server, taken whole from byte 0"),
            std::string::npos);
}

TEST_F(DownloaderHostile, WithoutAValidatorTheResumptionIsAsBefore) {
  Server.Put("/plain", Pattern(0, kSize));
  DOWNLOAD_FILE_DATA *R = Partial(Server.BaseUrl(), "plain", 1000, kSize);
  Download D = Fetch(R, TRUE);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(Server.Requests().back().Range, "bytes=1000-");
  EXPECT_EQ(Server.Requests().back().IfRange, "");
  EXPECT_EQ(Net->Requests().back().Headers.size(), 4u);
  EXPECT_EQ(R->Replaced, 0);
  EXPECT_TRUE(Bytes(R, kSize) == Pattern(0, kSize));
}

// A server that ignores If-Range and sends a part of its new file: its own validator gives it away.
TEST_F(DownloaderHostile, APartOfAnotherVersionIsNotStitchedOn) {
  Answer("ignores-if-range",
           "HTTP/1.1 206 Partial Content\r\n" + Length(4000) + "Content-Range: bytes 1000-4999/5000\r\nETag: \"v2\"\r\n",
         Pattern(1000, kSize));
  DOWNLOAD_FILE_DATA *R = Partial(Server.BaseUrl(), "ignores-if-range", 1000, kSize, "\"v1\"");
  Download D = Fetch(R, TRUE);
  EXPECT_EQ(D.Status, EFI_ABORTED);
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(R->FileBuffer, nullptr);
  EXPECT_EQ(R->Replaced, 1);
}

// What a fresh download keeps as the file's version: a strong ETag, else Last-Modified, and
// nothing that could not go back in a header.
struct ValidatorRow {
  const char *Name;
  std::string Headers;
  const char *Kept;
};

TEST_F(DownloaderHostile, AFreshDownloadKeepsTheVersionItCanAskWithLater) {
  const ValidatorRow Rows[] = {
      {"strong ETag", "ETag: \"abc-1\"\r\nLast-Modified: Mon, 04 Jan 2027 10:00:00 GMT\r\n", "\"abc-1\""},
      {"weak ETag: the date", "ETag: W/\"abc-1\"\r\nLast-Modified: Mon, 04 Jan 2027 10:00:00 GMT\r\n",
       "Mon, 04 Jan 2027 10:00:00 GMT"},
      {"only the date", "Last-Modified: Mon, 04 Jan 2027 10:00:00 GMT\r\n", "Mon, 04 Jan 2027 10:00:00 GMT"},
      {"an unquoted tag", "ETag: abc\r\n", ""},
      {"a tag too long for the record", "ETag: \"" + std::string(200, 'a') + "\"\r\n", ""},
      {"neither", "", ""},
  };
  int Index = 0;
  for (const ValidatorRow &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    DOWNLOAD_FILE_DATA *R =
        Answered("version-" + std::to_string(Index++), "HTTP/1.1 200 OK\r\n" + Length(kSize) + Row.Headers,
                 Pattern(0, kSize));
    Download D = Fetch(R);
    ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
    EXPECT_STREQ(R->Validator, Row.Kept);
  }
}

}  // namespace
}  // namespace nettest
