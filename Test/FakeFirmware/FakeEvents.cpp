// Events and event groups. Signalling a member of a group signals every
// member; notification functions above the caller's TPL_APPLICATION run at
// once, higher levels first and, within a level, in creation order.
#include <algorithm>

#include "FakeFirmware.h"

namespace Fake {
namespace {

// Context must point at a live std::string; AddGroupMember passes an element of MemberNames, whose
// list nodes keep their address.
VOID EFIAPI RecordingNotify(EFI_EVENT, VOID *Context) {
  FakeFirmware::Active().Record("Notify " + *static_cast<std::string *>(Context));
}

// The lower bound is exclusive: a notification at TPL_APPLICATION (4) is refused, one at
// TPL_CALLBACK (8) is accepted.
bool ValidTpl(EFI_TPL Tpl) { return Tpl > TPL_APPLICATION && Tpl <= TPL_HIGH_LEVEL; }

}  // namespace

EFI_STATUS FakeFirmware::CreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                       const EFI_GUID *Group, EFI_EVENT *Event) {
  Record("CreateEventEx Type=0x" + [Type] {
    char Text[12];
    std::snprintf(Text, sizeof(Text), "%X", Type);
    return std::string(Text);
  }() + " Tpl=" + std::to_string(Tpl) + " Notify=" + (Notify != nullptr ? "set" : "null") +
         " Context=" + (Context != nullptr ? "set" : "null") + " Group=" + (Group != nullptr ? GuidName(*Group) : "none"));
  if (Event == nullptr) {
    Fault("CreateEventEx without a place for the event");
    return EFI_INVALID_PARAMETER;
  }
  // Undefined after a failure.
  *Event = Poison<EFI_EVENT>();
  const std::string GroupName = Group != nullptr ? GuidName(*Group) : "";
  // The group name serves as Detail, so a named fault can pick out the creation of a ReadyToBoot
  // event; without a group Detail is empty.
  if (auto Injected = Fallible("CreateEventEx", GroupName, GroupName)) {
    return *Injected;
  }
  const bool NotifyType = (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((Type & EVT_NOTIFY_SIGNAL) && (Type & EVT_NOTIFY_WAIT)) {
    return EFI_INVALID_PARAMETER;
  }
  // An event of neither notify type skips this check, so its Notify may be null and its Tpl is not
  // looked at.
  if (NotifyType && (Notify == nullptr || !ValidTpl(Tpl))) {
    return EFI_INVALID_PARAMETER;
  }
  // The record's address becomes the event handle, so Events has to be a container that never
  // moves its elements. The group GUID is copied; Context is kept as a bare pointer.
  Events.push_back({Type, Tpl, Notify, const_cast<VOID *>(Context),
                    Group != nullptr ? std::optional<EFI_GUID>(*Group) : std::nullopt});
  *Event = &Events.back();
  return EFI_SUCCESS;
}

std::list<EventRecord>::iterator FakeFirmware::FindEvent(EFI_EVENT Event, const char *Service) {
  Record(Service);
  // Event is compared by address and not dereferenced, so a null or poisoned handle ends as a
  // recorded fault. Callers must test for end() before using the result.
  auto Found = std::find_if(Events.begin(), Events.end(), [Event](const EventRecord &E) { return &E == Event; });
  if (Found == Events.end()) {
    Fault(std::string(Service) + " of an unknown event");
  }
  return Found;
}

EFI_STATUS FakeFirmware::SignalEvent(EFI_EVENT Event) {
  auto Signalled = FindEvent(Event, "SignalEvent");
  if (Signalled == Events.end()) {
    return EFI_INVALID_PARAMETER;
  }
  // A failed signal notifies no one.
  if (auto Injected = Fallible("SignalEvent", "")) {
    return *Injected;
  }
  std::vector<EventRecord *> Members;
  if (Signalled->Group) {
    // Counts signals, not members: one signal of a group of three adds 1.
    SignalsByGroup[GuidName(*Signalled->Group)]++;
    for (EventRecord &Member : Events) {
      if (Member.Group && GuidEquals(*Member.Group, *Signalled->Group)) {
        Members.push_back(&Member);
      }
    }
  } else {
    Members.push_back(&*Signalled);
  }
  // Members created at TPL 8, 16 and 8 run second, first, third. Sorting pointers leaves Events
  // itself in creation order.
  std::stable_sort(Members.begin(), Members.end(),
                   [](const EventRecord *A, const EventRecord *B) { return A->NotifyTpl > B->NotifyTpl; });
  for (EventRecord *Member : Members) {
    // A member without EVT_NOTIFY_SIGNAL may have a null Notify.
    if (Member->Type & EVT_NOTIFY_SIGNAL) {
      Member->Notify(Member, Member->Context);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CloseEvent(EFI_EVENT Event) {
  auto Closed = FindEvent(Event, "CloseEvent");
  if (Closed == Events.end()) {
    return EFI_INVALID_PARAMETER;
  }
  // A refused close leaves the event open.
  if (auto Injected = Fallible("CloseEvent", "")) {
    return *Injected;
  }
  Events.erase(Closed);
  return EFI_SUCCESS;
}

// Bypasses CreateEventEx, so the member adds no trace line and no fallible call that would shift
// fault indices. The name is stored first because the event's context points at it.
void FakeFirmware::AddGroupMember(const EFI_GUID &Group, EFI_TPL Tpl, const std::string &Name) {
  MemberNames.push_back(Name);
  Events.push_back({EVT_NOTIFY_SIGNAL, Tpl, RecordingNotify, &MemberNames.back(), Group});
  FirmwareEvents++;
}

// With three records of which AddGroupMember made two, one is open.
UINTN FakeFirmware::OpenEvents() const { return Events.size() - FirmwareEvents; }

UINTN FakeFirmware::GroupSignals(const EFI_GUID &Group) const {
  auto It = SignalsByGroup.find(GuidName(Group));
  return It == SignalsByGroup.end() ? 0 : It->second;
}

}  // namespace Fake
