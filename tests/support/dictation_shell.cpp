/*
 * Sets up what a dictation needs on the headless platform: a recording device, the bar window, and
 * a shell that holds Core and the hot key service. The first step that fails ends the start with a
 * message naming that step.
 */
#include "support/dictation_shell.h"

#include <cstdint>
#include <utility>

#include "api/client.h"
#include "api/install.h"
#include "core/windows.h"
#include "dictation/hotkey_worker.h"
#include "storage/data_dir.h"
#include "storage/protected_store.h"

namespace wendrova::testing {

void add_microphone(platform::headless::HeadlessBackend& hl) {
  // 100 GiB. The 64-bit type is needed because 100 shifted by 30 does not fit in a 32-bit int.
  hl.files_.set_free_space(std::uint64_t{100} << 30);
  hl.audio_.add_device({"mic", "Mikrofon", platform::DeviceKind::kRecording,
                        platform::AudioFormat{16000, 1, platform::SampleType::kF32}});
  hl.audio_.set_default_input("mic");
}

std::expected<DictationShell, std::string> start_dictation_shell(const storage::Settings& settings,
                                                                 const std::string& api_url,
                                                                 base::Instant now) {
  platform::WindowOptions bar;
  bar.label = core::kBarWindow;
  bar.page = "overlay.html";
  bar.width = 760;
  bar.height = 80;
  // The window exists from the start but stays hidden and cannot take the focus.
  bar.visible = false;
  bar.focused = false;
  bar.focusable = false;
  if (auto made = platform::windows().create(bar); !made)
    return std::unexpected("the recording bar: " + made.error());

  api::InstallStore store;
  store.data_dir = storage::data_dir();
  store.records = storage::ProtectedStore{storage::data_dir(), false};
  auto client = api::make_api_client(api_url);
  if (!client) return std::unexpected("the API client: " + client.error());
  auto core = std::make_shared<core::Core>(std::move(store), std::move(*client), settings, now);
  shell::Builder builder;
  builder.service(shell::global_hotkey_service(dictation::on_hotkey));
  // The shell gets its own shared pointer, so core can still be moved into the result below and
  // both refer to the same Core.
  builder.manage(core);
  auto built = builder.build();
  if (!built) return std::unexpected("the shell: " + built.error());
  return DictationShell{std::move(core), std::move(*built)};
}

}  // namespace wendrova::testing
