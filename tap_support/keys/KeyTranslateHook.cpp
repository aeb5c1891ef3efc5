#include "tap_support.h"

enum { KEY_CODE_MASK = 0x1FFFF };

// Remote type 2 sends other codes for these keys than the ones the
// plug-ins compare with.
static const struct {
  dword received;
  dword meant;
} RemoteType2Keys[] = {
    {0x10024, 0x10048}, {0x10025, 0x10045}, {0x10026, 0x10046}, {0x1003E, 0x10049},
    {0x1003F, 0x10047}, {0x10045, 0x10044}, {0x10047, 0x1003F}, {0x10048, 0x10024},
    {0x10049, 0x10025}, {0x1004A, 0x10026},
};

// Out of line, and called with the hook's own arguments untouched (noipa
// keeps the compiler from giving it a register convention): the events that
// pass the hook many times a second then go straight on to the handler,
// without this path's frame.
__attribute__((noinline, noipa)) static dword TranslateKey(word event, dword param1, dword param2) {
  TAP_EventHandlerFn handler = Original_TAP_EventHandler;
  GetSysID();
  dword key = param1 & KEY_CODE_MASK;
  dword upper = param1 & ~static_cast<dword>(KEY_CODE_MASK);
  if (RemoteType == 2) {
    for (const auto &k : RemoteType2Keys) {
      if (k.received == key) {
        key = k.meant;
        break;
      }
    }
  }
  // The firmware must see the key it sent, not our translation of it.
  return handler(EVT_KEY, upper | key, param2) != 0 ? param1 : 0;
}

dword KeyTranslateHook(word event, dword param1, dword param2) {
  TAP_EventHandlerFn handler = Original_TAP_EventHandler;
  if (handler == NULL) return param1;
  if (event != EVT_KEY) return handler(event, param1, param2);
  return TranslateKey(event, param1, param2);
}
