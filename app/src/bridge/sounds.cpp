/*
 * Copies the sound settings under the config lock, then plays a desktop theme sound for a finished
 * turn or a session that needs attention, without holding the lock.
 */
#include "bridge/sounds.h"

#include "state/state.h"
#include "platform/desktop.h"

void play_sound(SharedState& shared, Sound kind) {
  bool done = false, needs = false;
  std::uint64_t quiet_until = 0;
  {
    std::lock_guard guard(shared.config.lock);
    done = shared.config.value.sound_done;
    needs = shared.config.value.sound_needs;
    quiet_until = shared.config.value.quiet_until;
  }
  // The done sound stays silent until now_ms() reaches quiet_until; a quiet_until of 0 never
  // silences it.
  if (kind == Sound::Done && done && now_ms() >= quiet_until) platform::play_theme_sound("complete");
  if (kind == Sound::NeedsYou && needs) platform::play_theme_sound("message-new-instant");
}
