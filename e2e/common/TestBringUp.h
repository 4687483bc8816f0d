// The product's network bring-up as the test-only programs that download (the network download,
// the HTTP boot timer) run it: every interface qualifies and a failure offers no wider choice.
// Header-only, like TestProgram.h; never part of the product.
#pragma once

#include "Uefi.h"
#include "boot/NetworkBringUp.h"

namespace testprogram {

inline BOOLEAN AnyInterface(const IFCONFIG_INTERFACE2 *Interface) { return TRUE; }

constexpr NETWORK_BRING_UP kBringUp = {
    .Qualifies = AnyInterface,
    .RetryAllowsWired = FALSE,
    .Log = {.Caller = u"TestProgram", .NotQualified = u"Not tried", .Qualified = u"interface",
            .SuccessShowsHandle = FALSE},
    .Texts = {.NoneQualifiedRow2 = u"No network interface qualified", .FailedRow1 = u"Network set-up failed",
              .FailedRow2 = u""},
};

}  // namespace testprogram
