// Reuse of one machine for many runs: what RestoreState puts back, and what it reports the run left.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Guid/GlobalVariable.h"
#include "sim/Sim.h"

namespace {

using sim::Machine;

// Observe counts the handles that carry this GUID, so a handle that a run installs and fails to
// remove changes the observed text.
EFI_GUID kTestGuid = {0x3c1d2f4a, 0x5b6e, 0x4f70, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};
// Its address serves as the interface pointer and its value is not read. Uninstalling matches on
// GUID and interface together, so both calls have to pass this same address.
int gTestProtocol = 0;

// An EVT_NOTIFY_SIGNAL event cannot be created without a notify function, so the OpenEvent row
// needs one that does nothing.
VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

// What a run can see of the machine, in one text.
std::string Observe(Machine &M) {
  // The parts are joined into a single string so that two states compare with one EXPECT_EQ, and a
  // mismatch prints both in full. An area left out here could differ after a restore without these
  // comparisons noticing.
  std::string Out = std::to_string(M.Clock().NowUs()) + "|" + M.Console().Transcript() + "|" + M.DumpScreen() + "|" +
                    std::to_string(M.Keyboard().Remaining()) + "|" + std::to_string(M.Pool().AllocationCount()) + "|" +
                    std::to_string(M.Events().OpenEvents()) + "|" + std::to_string(M.Handles().HandlesWith(kTestGuid).size());
  const sim::Variable *Lang = M.Variables().Find(u"PlatformLang", gEfiGlobalVariableGuid);
  // An absent variable reads as "none", which keeps it apart from one that exists with empty data.
  Out += "|" + (Lang != nullptr ? std::string(Lang->Data.begin(), Lang->Data.end()) : std::string("none"));
  return Out;
}

// A run that uses every area and gives back everything it must: pool, events, a handle of its own,
// an open of a handle that was there.
EFI_STATUS TidyRun(Machine &M) {
  // The status of the calls is not checked here. A run in which nothing took effect is caught by
  // the caller, which requires Observe to differ afterwards.
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  EFI_SYSTEM_TABLE *St = M.SystemTable();
  St->ConOut->SetAttribute(St->ConOut, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  St->ConOut->SetCursorPosition(St->ConOut, 10, 5);
  St->ConOut->OutputString(St->ConOut, const_cast<CHAR16 *>(u"a run\r\n"));
  EFI_INPUT_KEY Key = {};
  // Takes the one key the test typed before saving. If a restore did not put it back, the repeated
  // run would find the queue empty and the remaining count would differ.
  St->ConIn->ReadKeyStroke(St->ConIn, &Key);
  Bs->Stall(2500);
  EFI_TIME Now;
  M.RuntimeServices()->GetTime(&Now, nullptr);
  // The size 3 covers 'f', 'r' and the terminating zero, so the text that Observe builds from the
  // data holds that zero as well.
  M.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
                                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS,
                                   3,
                                   const_cast<char *>("fr"));
  VOID *Block = nullptr;
  Bs->AllocatePool(EfiBootServicesData, 300, &Block);
  EFI_EVENT Event = nullptr;
  Bs->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Event);
  // Timer units are 100 ns, so 10000 is 1 ms. The event is closed straight after arming, and the
  // test expects that to leave neither an open event nor an armed timer.
  Bs->SetTimer(Event, TimerRelative, 10000);
  Bs->CloseEvent(Event);
  // A null handle makes InstallProtocolInterface create a new one. Uninstalling its single
  // protocol further down removes the handle again, which is why the run counts as tidy.
  EFI_HANDLE Handle = nullptr;
  Bs->InstallProtocolInterface(&Handle, &kTestGuid, EFI_NATIVE_INTERFACE, &gTestProtocol);
  VOID *Found = nullptr;
  Bs->HandleProtocol(Handle, &kTestGuid, &Found);
  // This opens a protocol on a handle that existed before the save. HandleProtocol needs no
  // matching close, so the restore must not report it, unlike the BY_DRIVER open in the DriverOpen
  // row.
  Bs->HandleProtocol(M.ImageHandle(), &gEfiLoadedImageProtocolGuid, &Found);
  Bs->UninstallProtocolInterface(Handle, &kTestGuid, &gTestProtocol);
  Bs->FreePool(Block);
  return EFI_SUCCESS;
}

// Ends every text with a newline, so the result is "" exactly when the vector is empty. Even a
// single empty report would give "\n" and fail the comparisons with "".
std::string Joined(const std::vector<std::string> &Texts) {
  std::string Out;
  for (const std::string &T : Texts) Out += T + "\n";
  return Out;
}

TEST(SavedState, ATidyRunLeavesNothingAndTheNextRunMeetsTheSameMachine) {
  Machine M;
  // Typed before SaveState so that the pending key belongs to the saved state.
  M.Keyboard().Type({sim::Key::Char(u'x')});
  M.SaveState();
  const std::string Saved = Observe(M);

  // The state is saved once and restored twice per round, six times in all, which shows that a
  // restore does not use up the saved state.
  for (int Round = 0; Round < 3; ++Round) {
    M.Run([&] { return TidyRun(M); });
    // Guards the test itself: if the run left no visible trace, the comparison after RestoreState
    // would pass without proving anything.
    ASSERT_NE(Observe(M), Saved) << "the run changed nothing the check could see";
    // Has to be taken before RestoreState, because it is the reference for the repeated run.
    const std::string AfterRun = Observe(M);
    EXPECT_EQ(Joined(M.RestoreState()), "") << "round " << Round;
    EXPECT_EQ(Observe(M), Saved) << "round " << Round;
    // The same run again sees and does the same: numbering and time start where they did.
    M.Run([&] { return TidyRun(M); });
    EXPECT_EQ(Observe(M), AfterRun) << "round " << Round;
    EXPECT_EQ(Joined(M.RestoreState()), "");
  }
  EXPECT_EQ(M.Keyboard().Remaining(), 1u);
  EXPECT_EQ(M.Console().Mode().CursorColumn, 0);
  EXPECT_EQ(M.Clock().Stalls().size(), 0u);
}

TEST(SavedState, ARunThatStalledIsRestoredToo) {
  Machine M;
  M.SaveState();
  M.Run([&] {
    UINTN Index = 0;
    // No key was typed, so nothing can signal this event and the wait cannot end. The machine is
    // expected to mark the run as stalled instead of hanging the test.
    EFI_EVENT Key = M.SystemTable()->ConIn->WaitForKey;
    M.BootServices()->WaitForEvent(1, &Key, &Index);
    return EFI_SUCCESS;
  });
  ASSERT_TRUE(M.Stalled());
  EXPECT_EQ(Joined(M.RestoreState()), "");
  EXPECT_FALSE(M.Stalled());
  // The save was made on a fresh machine, so the restored clock reads 0 whatever time the wait
  // took.
  EXPECT_EQ(M.Clock().NowUs(), 0u);
}

struct Leftover {
  const char *Name;
  std::function<void(Machine &)> Run;
  // Matched as a substring, so a row can leave out details such as addresses or numbering.
  const char *Reported;  // part of the text RestoreState gives
};

class SavedStateLeftovers : public ::testing::TestWithParam<Leftover> {};

TEST_P(SavedStateLeftovers, AreNamedAndStayForTheCaller) {
  Machine M;
  // Created before SaveState, so it counts as part of the saved machine. Rows that tamper with it
  // find it again through kTestGuid.
  EFI_HANDLE Spare = M.NewHandle("spare");
  M.InstallProtocol(Spare, kTestGuid, &gTestProtocol);
  M.SaveState();
  M.Run([&] {
    GetParam().Run(M);
    return EFI_SUCCESS;
  });
  const std::string First = Joined(M.RestoreState());
  EXPECT_NE(First.find(GetParam().Reported), std::string::npos) << First;
  // Nothing of it was put back silently: the next restore names it again.
  EXPECT_EQ(Joined(M.RestoreState()), First);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SavedStateLeftovers,
    ::testing::Values(
        Leftover{"PoolBlock",
                 [](Machine &M) {
                   VOID *P = nullptr;
                   M.BootServices()->AllocatePool(EfiBootServicesData, 24, &P);
                 },
                 "block of 24 bytes left allocated"},
        Leftover{"OpenEvent",
                 [](Machine &M) {
                   EFI_EVENT E = nullptr;
                   M.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &E);
                 },
                 "left open"},
        Leftover{"ArmedTimer",
                 [](Machine &M) {
                   EFI_EVENT E = nullptr;
                   // The event stays open as well, but this row looks for the timer text alone.
                   M.BootServices()->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &E);
                   M.BootServices()->SetTimer(E, TimerPeriodic, 100000);
                 },
                 "armed timers differ"},
        Leftover{"InstalledHandle",
                 [](Machine &M) {
                   EFI_HANDLE H = nullptr;
                   M.BootServices()->InstallProtocolInterface(&H, &kTestGuid, EFI_NATIVE_INTERFACE, &gTestProtocol);
                 },
                 "a handle left with"},
        Leftover{"ProtocolOnASavedHandle",
                 [](Machine &M) {
                   // H is not null here, so the protocol is added to the existing image handle and
                   // no new handle is made.
                   EFI_HANDLE H = M.ImageHandle();
                   M.BootServices()->InstallProtocolInterface(&H, &kTestGuid, EFI_NATIVE_INTERFACE, &gTestProtocol);
                 },
                 "handle image carries"},
        Leftover{"UninstalledSavedProtocol",
                 [](Machine &M) {
                   // The test body installed kTestGuid on the spare handle before the save, so the
                   // list is not empty and front() is valid.
                   EFI_HANDLE Spare = M.Handles().HandlesWith(kTestGuid).front();
                   M.BootServices()->UninstallProtocolInterface(Spare, &kTestGuid, &gTestProtocol);
                 },
                 "handle spare is not the one there before"},
        Leftover{"DriverOpen",
                 [](Machine &M) {
                   EFI_HANDLE Spare = M.Handles().HandlesWith(kTestGuid).front();
                   VOID *I = nullptr;
                   // A BY_DRIVER open stays recorded until CloseProtocol is called for the same
                   // agent and controller, which this row leaves out.
                   M.BootServices()->OpenProtocol(Spare, &kTestGuid, &I, M.ImageHandle(), Spare,
                                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
                 },
                 "left open by a driver"},
        Leftover{"RaisedTpl", [](Machine &M) { M.BootServices()->RaiseTPL(TPL_NOTIFY); }, "TPL left at"},
        Leftover{"PatchedTable",
                 [](Machine &M) { M.BootServices()->Stall = nullptr; },
                 "the boot services table changed"},
        Leftover{"DoubleFree",
                 [](Machine &M) {
                   // Nothing stays allocated here. What gets reported is the second free of the
                   // same address, so RestoreState also tells of misuse during the run.
                   VOID *P = nullptr;
                   M.BootServices()->AllocatePool(EfiBootServicesData, 8, &P);
                   M.BootServices()->FreePool(P);
                   M.BootServices()->FreePool(P);
                 },
                 "double free"}),
    [](const ::testing::TestParamInfo<Leftover> &Info) { return std::string(Info.param.Name); });

}  // namespace
