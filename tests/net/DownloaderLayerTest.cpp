// The downloader against an HTTP layer that answers within the call itself: what the layer hands
// over at that moment belongs to the downloader even when it stops right after.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestMachine.h"
#include "tests/support/Servers.h"

namespace nettest {

using namespace testsupport;
namespace {

// An HTTP child that completes every token inside Request() and Response(): a 200 with one
// Content-Length header (pool memory, as firmware hands it over) and the whole body, or with
// Segment set, at most Segment bytes per response: chunks that are there the moment they are asked
// for, as on a transfer that keeps up. With AtFirstPoll set, a token completes at the first Poll()
// after it was handed over instead, as the firmware's layer completes it once the segment is in;
// SegmentUs is the machine time each segment takes to arrive.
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
  bool AtFirstPoll = false;
  uint64_t SegmentUs = 0;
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
  static EFI_STATUS EFIAPI Poll(EFI_HTTP_PROTOCOL *This) {
    InstantLayer &L = Of(This);
    if (L.Pending_ != nullptr) {
      EFI_EVENT Event = L.Pending_->Event;
      L.Pending_ = nullptr;
      L.M_.BootServices()->SignalEvent(Event);
    }
    return EFI_SUCCESS;
  }

  // Completes the token now, or at the next Poll().
  void Complete(EFI_HTTP_TOKEN *Token) {
    Token->Status = EFI_SUCCESS;
    if (AtFirstPoll) {
      Pending_ = Token;
    } else {
      M_.BootServices()->SignalEvent(Token->Event);
    }
  }

  static EFI_STATUS EFIAPI Request(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    Of(This).RequestToken = Token;
    Of(This).Complete(Token);
    return EFI_SUCCESS;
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
    L.M_.Clock().Advance(L.SegmentUs);
    L.Complete(Token);
    if (First && L.AfterResponse) L.AfterResponse();
    if (L.AfterChunk) L.AfterChunk(L.Sent_);
    return EFI_SUCCESS;
  }

  static inline InstantLayer *Current = nullptr;
  sim::Machine &M_;
  size_t Sent_ = 0;
  EFI_HTTP_TOKEN *Pending_ = nullptr;
  ProtocolBox Box_;
  EFI_SERVICE_BINDING_PROTOCOL Binding_;
};

class DownloaderInstantLayer : public MachineTestOn<DownloaderMachine> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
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
  EXPECT_EQ(D.ErrorCode, ERROR_CODE_GENERIC);
  EXPECT_EQ(R->Completed, 0);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Before) << M.Pool().LeakReport();
}

// What the firmware's services cost in machine time: a keyboard read goes through every console's
// driver and costs more than the segment it follows; a clock read asks the real-time clock.
struct ServiceCosts {
  static inline EFI_INPUT_READ_KEY ReadKey = nullptr;
  static inline EFI_GET_TIME GetTime = nullptr;
  static inline sim::Machine *Machine = nullptr;
  static constexpr uint64_t kKeyReadUs = 200;
  static constexpr uint64_t kClockReadUs = 500;

  static EFI_STATUS EFIAPI SlowReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
    Machine->Clock().Advance(kKeyReadUs);
    return ReadKey(This, Key);
  }
  static EFI_STATUS EFIAPI SlowGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
    Machine->Clock().Advance(kClockReadUs);
    return GetTime(Time, Capabilities);
  }
  // These costs stand for the model's own (a poll of the machine per empty keyboard read).
  static void Install(sim::Machine &M) {
    Machine = &M;
    M.Clock().SetPollCostUs(0);
    ReadKey = gST->ConIn->ReadKeyStroke;
    GetTime = gRT->GetTime;
    gST->ConIn->ReadKeyStroke = SlowReadKey;
    gRT->GetTime = SlowGetTime;
  }
};

// Segments that keep up (about 14 MB/s), 3000 of them: what the user waits for is the transfer.
constexpr size_t kSegment = 1440;
constexpr uint64_t kSegmentUs = 100;
constexpr size_t kSegments = 3000;

// How the layer hands over a chunk that is there: within the call, or at the first poll after it.
struct LayerRow {
  const char *Name;
  bool AtFirstPoll;
};

void PrintTo(const LayerRow &Row, std::ostream *Out) { *Out << Row.Name; }

constexpr LayerRow kLayers[] = {{"WithinTheCall", false}, {"AtTheFirstPoll", true}};

class DownloaderKeepingUp : public DownloaderInstantLayer, public ::testing::WithParamInterface<LayerRow> {
 protected:
  void SetUp() override {
    DownloaderInstantLayer::SetUp();
    ServiceCosts::Install(M);
    Layer.Segment = kSegment;
    Layer.SegmentUs = kSegmentUs;
    Layer.AtFirstPoll = GetParam().AtFirstPoll;
  }
};

// F6 ends the download soon after it is pressed, wherever in the file it comes, the last chunk
// included, as the request token's cancel with ErrorCode 9; the key is consumed and what arrived
// before it is kept. Soon: well inside what a user notices, and far less than the rest of the
// transfer, which a download that read the key only now and then in bytes or chunks would wait out.
TEST_P(DownloaderKeepingUp, F6EndsTheDownloadSoonAfterItIsPressed) {
  auto &Log = testsupport::AddLogStick(M);
  gDebugLogging = TRUE;
  constexpr size_t kSize = kSegments * kSegment;
  constexpr uint64_t kReactionUs = 50000;
  Layer.Body = Pattern(0, kSize);
  // After the first response, after some further chunk, and with only the last chunk to come.
  for (size_t KeyAfter : {kSegment, 2 * kSegment, 1234 * kSegment, kSize - kSegment}) {
    SCOPED_TRACE(KeyAfter);
    Layer.Cancelled.clear();
    uint64_t PressedAt = 0;
    Layer.AfterChunk = [&](size_t Sent) {
      if (Sent != KeyAfter) return;
      PressedAt = M.Clock().NowUs();
      M.Keyboard().TypeAt(PressedAt, sim::Key::F6());
    };
    DOWNLOAD_FILE_DATA *R = Record("http://10.0.2.100:8080/", "big.bin");
    Download D = Fetch(R);
    EXPECT_EQ(D.Status, EFI_ABORTED);
    EXPECT_EQ(D.ErrorCode, ERROR_CODE_USER_CANCELLED);
    EXPECT_EQ(R->Completed, 0);
    EXPECT_LT(R->Downloaded, kSize);
    EXPECT_LE(M.Clock().NowUs() - PressedAt, kReactionUs) << "F6 seen that long after it was pressed";
    EXPECT_GE(R->Downloaded, KeyAfter == kSegment ? kSegment : KeyAfter - kSegment);
    EXPECT_TRUE(Bytes(R, R->Downloaded) == Pattern(0, R->Downloaded));
    ASSERT_FALSE(Layer.Cancelled.empty());
    EXPECT_EQ(Layer.Cancelled[0], Layer.RequestToken) << "the request is cancelled first";
    EXPECT_EQ(M.Keyboard().Buffered(), 0u) << "the key was read";
  }
  const std::string L = testsupport::LogOf(Log);
  EXPECT_EQ(Count(L, "DEBUG: FileDownloader(): User canceled. Status = "), 4u) << L;
}

// Without F6 the download takes about as long as its transfer: looking for the key, reading the
// clock and pausing in the waits add little, although a keyboard read or a clock read costs more
// than a segment and a pause almost as much. A download that did any of them for every chunk would
// take half as long again at the least. Any other key is read and ignored.
TEST_P(DownloaderKeepingUp, WithoutAKeyTheDownloadTakesAboutItsTransferTime) {
  constexpr size_t kSize = kSegments * kSegment + 7;
  Layer.Body = Pattern(0, kSize);
  M.Keyboard().Type({sim::Key::Char(u'a').AtTime(0)});
  DOWNLOAD_FILE_DATA *R = Record("http://10.0.2.100:8080/", "big.bin");
  const uint64_t Start = M.Clock().NowUs();
  Download D = Fetch(R);
  ASSERT_EQ(D.Status, EFI_SUCCESS) << D.ErrorCode;
  EXPECT_EQ(R->Completed, 1);
  EXPECT_TRUE(Bytes(R, kSize) == Pattern(0, kSize));
  const uint64_t Transfer = (kSegments + 1) * kSegmentUs;
  EXPECT_LT(M.Clock().NowUs() - Start, Transfer * 3 / 2) << M.Clock().NowUs() - Start << " us of machine time for " << Transfer << " us of transfer";
  EXPECT_EQ(M.Keyboard().Buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layers, DownloaderKeepingUp, ::testing::ValuesIn(kLayers),
                         [](const ::testing::TestParamInfo<LayerRow> &I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace nettest
