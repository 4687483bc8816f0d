// The HTTP service binding of one NIC and its children (EFI_HTTP_PROTOCOL over libcurl's multi interface).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Uefi.h"
#include "Protocol/Http.h"
#include "sim/Network.h"

namespace sim {

class HttpChild;

class HttpService {
 public:
  // HasAddress tells whether the NIC has a station address (requests need one).
  HttpService(Network &Net, EFI_HANDLE NicHandle, std::function<bool()> HasAddress);
  ~HttpService();

  EFI_SERVICE_BINDING_PROTOCOL *Binding() { return &Box_.Binding; }
  size_t LiveChildren() const;
  uint64_t ResponseCalls() const { return ResponseCalls_; }
  uint64_t PollCalls() const { return PollCalls_; }  // Poll calls of configured children
  uint64_t BodyBytes() const { return BodyBytes_; }

  // Used by the children.
  Network &Net() { return Net_; }
  CURLM *Multi() { return Multi_; }
  bool HasAddress() const { return HasAddress_(); }
  // Drives every transfer of this service and collects the finished ones.
  void Pump();
  void CountResponse() { ++ResponseCalls_; }
  void CountPoll() { ++PollCalls_; }
  void CountBody(uint64_t Bytes) { BodyBytes_ += Bytes; }

 private:
  struct BindingBox {
    EFI_SERVICE_BINDING_PROTOCOL Binding;
    HttpService *Owner;
  };
  static EFI_STATUS EFIAPI CreateChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
  EFI_STATUS CreateChild(EFI_HANDLE *ChildHandle);
  EFI_STATUS DestroyChild(EFI_HANDLE ChildHandle);

  Network &Net_;
  EFI_HANDLE NicHandle_;
  std::function<bool()> HasAddress_;
  BindingBox Box_;
  CURLM *Multi_ = nullptr;
  std::vector<std::unique_ptr<HttpChild>> Children_;
  uint64_t ResponseCalls_ = 0;
  uint64_t PollCalls_ = 0;
  uint64_t BodyBytes_ = 0;
};

}  // namespace sim
