// The downloader against an HTTP layer that answers within the call itself: what the layer hands
// over at that moment belongs to the downloader even when it stops right after.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/NetFixture.h"
#include "tests/support/Servers.h"

namespace nettest {
namespace {

// An HTTP child that completes every token inside Request() and Response(): a 200 with one
// Content-Length header (pool memory, as firmware hands it over) and the whole body, or with
// Segment set, at most Segment bytes per response: chunks that are there the moment they are asked
// for, as on a transfer that keeps up.
class InstantLayer {
 public:
  explicit InstantLayer(sim::Machine &M) : M_(M) {
    Box_.Protocol = {&GetModeData, &Configure, &Request, &Cancel, &Response, &Poll};
    Box_.Owner = this;
    Binding_ = {&CreateChild, &DestroyChild};
  }

  // Replaces the HTTP service binding of Nic by this layer's.
  void InstallOn(EFI_HANDLE Nic) {
    ASSERT_EQ(M_.Handles().Uninstall(Nic, gEfiHttpServiceBindingProtocolGuid), EFI_SUCCESS);
    ASSERT_EQ(M_.InstallProtocol(Nic, gEfiHttpServiceBindingProtocolGuid, &Binding_), EFI_SUCCESS);
    Current = this;
  }

  std::string Body = "abcd";
  std::function<void()> AfterResponse;  // runs once the first response is complete
  size_t Segment = 0;                   // 0: the whole body with the first response
  std::function<void(size_t)> AfterChunk;  // runs after each response with the bytes handed out so far
  std::vector<EFI_HTTP_TOKEN *> Cancelled;
  EFI_HTTP_TOKEN *RequestToken = nullptr;

 private:
  struct ProtocolBox {
    EFI_HTTP_PROTOCOL Protocol;
    InstantLayer *Owner;
  };
  static InstantLayer &Of(EFI_HTTP_PROTOCOL *This) { return *reinterpret_cast<ProtocolBox *>(This)->Owner; }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = Current->M_.InstallProtocol(Handle, gEfiHttpProtocolGuid, &Current->Box_.Protocol);
    *Child = Handle;
    return Status;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
    return Current->M_.Handles().Uninstall(Child, gEfiHttpProtocolGuid);
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_HTTP_PROTOCOL *, EFI_HTTP_CONFIG_DATA *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Configure(EFI_HTTP_PROTOCOL *, EFI_HTTP_CONFIG_DATA *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Cancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    Of(This).Cancelled.push_back(Token);
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI Poll(EFI_HTTP_PROTOCOL *) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI Request(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    Token->Status = EFI_SUCCESS;
    Of(This).RequestToken = Token;
    return Of(This).M_.BootServices()->SignalEvent(Token->Event);
  }

  static char *PoolCopy(const std::string &Text) {
    auto *P = static_cast<char *>(AllocatePool(Text.size() + 1));
    std::memcpy(P, Text.c_str(), Text.size() + 1);
    return P;
  }

  static EFI_STATUS EFIAPI Response(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    InstantLayer &L = Of(This);
    EFI_HTTP_MESSAGE *Message = Token->Message;
    const bool First = Message->Data.Response != nullptr;
    if (First) {
      Message->Data.Response->StatusCode = HTTP_STATUS_200_OK;
      auto *List = static_cast<EFI_HTTP_HEADER *>(AllocatePool(sizeof(EFI_HTTP_HEADER)));
      List[0].FieldName = PoolCopy("Content-Length");
      List[0].FieldValue = PoolCopy(std::to_string(L.Body.size()));
      Message->HeaderCount = 1;
      Message->Headers = List;
    }
    if (First) L.Sent_ = 0;
    size_t Length = L.Body.size() - L.Sent_;
    if (L.Segment != 0 && Length > L.Segment) Length = L.Segment;
    if (!First && Length > Message->BodyLength) Length = Message->BodyLength;
    std::memcpy(Message->Body, L.Body.data() + L.Sent_, Length);
    L.Sent_ += Length;
    Message->BodyLength = Length;
    Token->Status = EFI_SUCCESS;
    L.M_.BootServices()->SignalEvent(Token->Event);
    if (First && L.AfterResponse) L.AfterResponse();
    if (L.AfterChunk) L.AfterChunk(L.Sent_);
    return EFI_SUCCESS;
  }

  static inline InstantLayer *Current = nullptr;
  sim::Machine &M_;
  size_t Sent_ = 0;
  ProtocolBox Box_;
  EFI_SERVICE_BINDING_PROTOCOL Binding_;
};

class DownloaderInstantLayer : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    sim::Nic &N = ConfiguredNic();
    Layer.InstallOn(N.Handle());
  }

  InstantLayer Layer{M};
};

TEST_F(DownloaderInstantLayer, TakesTheWholeFileFromAnAnswerGivenWithinTheCall) {
  DOWNLOAD_FILE_DATA *R = Record("http://10.0.2.100:8080/", "tool.efi");
  const size_t Before = M.Pool().OutstandingAllocations();
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(R->Completed, 1);
  EXPECT_EQ(Bytes(R, R->ContentLength), "abcd");
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Before + 1) << M.Pool().LeakReport();  // the file buffer
}

// The clock fails its reading right after the layer answered within Response(): the download stops
// there, and the header list the layer handed over is freed all the same.
TEST_F(DownloaderInstantLayer, AClockFailureAfterAnAnswerWithinTheCallFreesItsHeaders) {
  Layer.AfterResponse = [this] { M.Clock().FailGetTime(EFI_DEVICE_ERROR, 1); };
  DOWNLOAD_FILE_DATA *R = Record("http://10.0.2.100:8080/", "tool.efi");
  const size_t Before = M.Pool().OutstandingAllocations();
  Download D = Fetch(R);
  EXPECT_EQ(D.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(D.ErrorCode, 0u);
  EXPECT_EQ(R->Completed, 0);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Before) << M.Pool().LeakReport();
}

// Chunks of one segment that are there the moment they are asked for: F6 still ends the download
// within a few dozen segments of its arrival, wherever in the file it comes, the last chunk
// included, as the request token's cancel with ErrorCode 9; the key is consumed.
TEST_F(DownloaderInstantLayer, F6EndsADownloadWhoseChunksArriveAtOnce) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  constexpr size_t kSegment = 1440;
  constexpr size_t kSize = 3000 * kSegment;
  Layer.Body = Pattern(0, kSize);
  Layer.Segment = kSegment;
  // After the first response, after some further chunk, and with only the last chunk to come.
  for (size_t KeyAfter : {kSegment, 2 * kSegment, 1234 * kSegment, kSize - kSegment}) {
    SCOPED_TRACE(KeyAfter);
    Layer.Cancelled.clear();
    Layer.AfterChunk = [&](size_t Sent) {
      if (Sent == KeyAfter) M.Keyboard().TypeAt(M.Clock().NowUs(), sim::Key::F6());
    };
    DOWNLOAD_FILE_DATA *R = Record("http://10.0.2.100:8080/", "big.bin");
    Download D = Fetch(R);
    EXPECT_EQ(D.Status, EFI_ABORTED);
    EXPECT_EQ(D.ErrorCode, 9u);
    EXPECT_EQ(R->Completed, 0);
    EXPECT_LT(R->Downloaded, kSize);
    EXPECT_GE(R->Downloaded, KeyAfter == kSegment ? kSegment : KeyAfter - kSegment);
    EXPECT_LE(R->Downloaded, KeyAfter + 65536) << "noticed within 64 KiB of the key";
    EXPECT_TRUE(Bytes(R, R->Downloaded) == Pattern(0, R->Downloaded));
    ASSERT_FALSE(Layer.Cancelled.empty());
    EXPECT_EQ(Layer.Cancelled[0], Layer.RequestToken) << "the request is cancelled first";
    EXPECT_EQ(M.Keyboard().Buffered(), 0u) << "the key was read";
  }
  const std::string L = testsupport::LogOf(Log);
  EXPECT_EQ(Count(L, "DEBUG: FileDownloader(): User canceled. Status = "), 4u) << L;
}

// Without a key, such a download completes with the keyboard read once per many segments rather
// than after each: a read goes through every console driver of the firmware.
TEST_F(DownloaderInstantLayer, ChunksThatArriveAtOnceDoNotReadTheKeyboardEachTime) {
  constexpr size_t kSegment = 1440;
  constexpr size_t kSize = 3000 * kSegment + 7;
  Layer.Body = Pattern(0, kSize);
  Layer.Segment = kSegment;
  M.Keyboard().Type({sim::Key::Char(u'a').AtTime(0)});  // any other key is read and ignored
  DOWNLOAD_FILE_DATA *R = Record("http://10.0.2.100:8080/", "big.bin");
  const uint64_t Before = M.Keyboard().ReadKeyStrokeCalls();
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(R->Completed, 1);
  EXPECT_TRUE(Bytes(R, kSize) == Pattern(0, kSize));
  const uint64_t Reads = M.Keyboard().ReadKeyStrokeCalls() - Before;
  EXPECT_GE(Reads, 3000u * kSegment / 65536);
  EXPECT_LE(Reads, 3000u * kSegment / 65536 + 3);
  EXPECT_EQ(M.Keyboard().Buffered(), 0u);
}

}  // namespace
}  // namespace nettest
