// The downloader against an HTTP layer that answers within the call itself: what the layer hands
// over at that moment belongs to the downloader even when it stops right after.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "NetFixture.h"

namespace nettest {
namespace {

// An HTTP child that completes every token inside Request() and Response(): a 200 with one
// Content-Length header (pool memory, as firmware hands it over) and the whole body.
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
  static EFI_STATUS EFIAPI Cancel(EFI_HTTP_PROTOCOL *, EFI_HTTP_TOKEN *) { return EFI_NOT_FOUND; }
  static EFI_STATUS EFIAPI Poll(EFI_HTTP_PROTOCOL *) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI Request(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    Token->Status = EFI_SUCCESS;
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
    std::memcpy(Message->Body, L.Body.data(), L.Body.size());
    Message->BodyLength = L.Body.size();
    Token->Status = EFI_SUCCESS;
    L.M_.BootServices()->SignalEvent(Token->Event);
    if (First && L.AfterResponse) L.AfterResponse();
    return EFI_SUCCESS;
  }

  static inline InstantLayer *Current = nullptr;
  sim::Machine &M_;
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

}  // namespace
}  // namespace nettest
