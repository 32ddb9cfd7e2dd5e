// The private test servers: they answer when their start returns, several run side by side,
// and none outlives its object.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "gtest/gtest.h"
#include "linux/servers.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names, so it comes last.
#include <X11/Xlib.h>

namespace wendrova::testing::desktop::e2e_servers_test {
namespace {

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(TestServers, TwoXServersAnswerOnTheirOwnDisplaysAndEndWithTheirObjects) {
  auto first = start_xvfb();
  if (!first) GTEST_SKIP() << "no X server: " << last_server_error();
  auto second = start_xvfb();
  ASSERT_NE(second, nullptr) << last_server_error();
  EXPECT_NE(first->display, second->display);
  for (const auto* server : {first.get(), second.get()}) {
    Display* display = XOpenDisplay(server->display.c_str());
    ASSERT_NE(display, nullptr) << server->display;
    int event = 0, error = 0, opcode = 0;
    EXPECT_TRUE(XQueryExtension(display, "XTEST", &opcode, &event, &error));
    XCloseDisplay(display);
  }
  pid_t pid = first->process.pid();
  first.reset();
  // The server is gone with its object. Its display number is free again at once, and a test
  // running beside this one may already have a server of its own there, so the number itself
  // proves nothing.
  EXPECT_FALSE(alive(pid));
}

TEST(TestServers, SessionBusListensAtItsAddress) {
  auto bus = start_session_bus();
  if (!bus) GTEST_SKIP() << "no session bus: " << last_server_error();
  ASSERT_EQ(bus->address.rfind("unix:path=", 0), 0u) << bus->address;
  auto path = bus->address.substr(std::strlen("unix:path="));
  path = path.substr(0, path.find(','));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
  pid_t pid = bus->process.pid();
  bus.reset();
  EXPECT_FALSE(alive(pid));
}

TEST(TestServers, SoundServerHasTheNullSinkAndThePipeMicrophoneAsDefaults) {
  auto sound = start_sound_server();
  if (!sound) GTEST_SKIP() << "no sound server: " << last_server_error();
  auto info = sound->pactl({"info"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Default Sink: " + sound->sink), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Default Source: " + sound->mic_source), std::string::npos) << info.out;
  EXPECT_EQ(sound->sink_volume_percent(), 100);
  ASSERT_EQ(sound->pactl({"set-sink-volume", sound->sink, "40%"}).exit_code, 0);
  EXPECT_EQ(sound->sink_volume_percent(), 40);

  // A second server at the same time keeps its own socket and its own volume.
  auto other = start_sound_server();
  ASSERT_NE(other, nullptr) << last_server_error();
  EXPECT_NE(other->server, sound->server);
  EXPECT_EQ(other->sink_volume_percent(), 100);

  pid_t pid = sound->process.pid();
  sound.reset();
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace wendrova::testing::desktop::e2e_servers_test
