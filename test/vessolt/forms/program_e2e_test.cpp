// The vessolt program as a process: it joins the CAN server and leaves cleanly on SIGTERM; and
// the demo script refuses at once without a display.
#include <gtest/gtest.h>

#include <platform/registry.h>

#include "e2e_support.h"
#include "services/product_key.h"

#include <poll.h>
#include <spawn.h>

#include <cstring>
#include <memory>
#include <optional>

extern char** environ;

using namespace drennic::e2e;

namespace {

// How long the program may take to leave: it stores every window's settings as it goes, which a
// busy machine can make take seconds; only a hang takes longer.
constexpr int kLeaveMs = 30'000;

// Waits up to `ms` for the child to end; its exit status, or nullopt while it runs.
std::optional<int> waitExit(pid_t pid, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t spawn(const std::string& path, std::vector<std::string> args = {}) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// An X server of its own on a free display (it picks the number); ended with SIGTERM, it takes its
// socket and lock file with it.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The server writes its display's number into the pipe, its one inherited descriptor.
        (void)::fcntl(fds[1], F_SETFD, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                      "-screen", "0", "1280x900x24"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char text[16] = {};
        pollfd ready{fds[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&ready, 1, 20'000) == 1 && ::read(fds[0], text, sizeof text - 1) > 0)
            name_ = ":" + std::string(text, std::strcspn(text, "\n"));
        ::close(fds[0]);
    }
    ~PrivateDisplay() { end(); }
    [[nodiscard]] const std::string& name() const { return name_; }
    void end() {
        if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0)
            (void)waitExit(pid_, 10'000);
        pid_ = -1;
    }
    // The display's windows as xwininfo lists them ("Window id" first); empty when it cannot.
    [[nodiscard]] std::string windows() const {
        const std::string command = "xwininfo -root -tree -display " + name_ + " 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
        std::string text;
        for (char buffer[4096]; out && std::fgets(buffer, sizeof buffer, out.get());)
            text += buffer;
        return text;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace

// However the program is ended from outside (SIGTERM, the terminal closed, the display gone), the
// session it holds is stored: the test order, each timing test's settings and window, the main
// window's place, the node table.
TEST(VessoltProgram, EveryEndFromOutsideStoresTheSession) {
    const struct {
        const char* end;
        int exitStatus;
    } ends[] = {{"SIGTERM", 0}, {"display lost", 1}, {"SIGHUP", 0}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.end);
        ProcessGuard guard;
        IsolatedEnvironment environment("vessolt");
        // On a display of its own, where the test sees when the program is in its message loop.
        PrivateDisplay display;
        if (display.name().empty() || display.windows().find("Window id") == std::string::npos)
            GTEST_SKIP() << "no Xvfb, or no xwininfo to see its windows";
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", display.name().c_str(), 1);
        const pid_t vessolt = spawn(binDir() + "/vessolt");
        ::unsetenv("DISPLAY");
        ASSERT_GT(vessolt, 0);
        // The main window asks for the hardware as it first shows.
        ASSERT_TRUE(eventually(60'000, [&] {
            return display.windows().find("\"Hardware Configuration\"") != std::string::npos;
        }));
        if (std::string(e.end) == "display lost")
            display.end();
        else
            ASSERT_EQ(::kill(vessolt, std::string(e.end) == "SIGHUP" ? SIGHUP : SIGTERM), 0);
        const std::optional<int> status = waitExit(vessolt, kLeaveMs);
        ASSERT_TRUE(status.has_value()) << "still running " << kLeaveMs / 1000 << " s after its end";
        EXPECT_EQ(*status, e.exitStatus);

        const auto open = [](const std::string& key) {
            return ostrel::platform::RegistryKey::open(ostrel::platform::RegistryRoot::CurrentUser,
                                                       std::string(ostrel::vessolt::kProductKey) + "\\" + key);
        };
        auto key = open("testmanager");
        ASSERT_TRUE(key);
        // The registered tests' order is stored: the object dictionary scan first, the PDO analysis,
        // then the timing tests by their numbers.
        EXPECT_EQ(key->readInteger("testnum"), 7);
        EXPECT_EQ(key->readInteger("testid0"), 20);
        EXPECT_EQ(key->readInteger("testid1"), 30);
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(key->readInteger("testid" + std::to_string(i + 1)), i);
        // Each timing window saved its test's settings and its placement.
        for (const char* test : {"TPDO Sync", "TPDO Sync + RPDOs", "TPDO Event", "TPDO Event + RPDOs", "PDO Turnaround"}) {
            auto settings = open(test);
            ASSERT_TRUE(settings) << test;
            EXPECT_EQ(settings->readInteger("manualtestcycles"), 5) << test;
            EXPECT_EQ(settings->readInteger("windowstate"), 0) << test;
            EXPECT_TRUE(settings->readInteger("width").has_value()) << test;
        }
        auto main = open("main");
        EXPECT_TRUE(main && main->readInteger("width").has_value());
        auto global = open("global");
        EXPECT_TRUE(global && global->readInteger("maxbootuptime").has_value());
        auto nodes = open("networkconfig");
        EXPECT_TRUE(nodes && nodes->readInteger("totalnodes").has_value());
        // A client that went without a word is dropped after its pings stop (15 s).
        EXPECT_TRUE(eventually(30'000, [] { return liveServers().empty(); })) << "the server outlived its last client";
    }
}

TEST(VessoltProgram, ExitWithATestWindowOpenEndsTheProgram) {
#ifndef OSTREL_EXIT_USER
    GTEST_SKIP() << "a sanitizer's runtime leaves no room for the preloaded user";
#else
    ProcessGuard guard;
    IsolatedEnvironment environment("vessolt-exit");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("LD_PRELOAD", OSTREL_EXIT_USER, 1);
    const pid_t vessolt = spawn(binDir() + "/vessolt");
    ::unsetenv("LD_PRELOAD");
    // The main window stores its placement when it has closed.
    ASSERT_TRUE(eventually(60'000, [] {
        return ostrel::platform::RegistryKey::open(ostrel::platform::RegistryRoot::CurrentUser,
                                                   std::string(ostrel::vessolt::kProductKey) + "\\main") != nullptr;
    })) << "the main window never closed";
    EXPECT_EQ(waitExit(vessolt, kLeaveMs), 0)
        << "not ended with 0 within " << kLeaveMs / 1000 << " s of its main window";
#endif
}

TEST(VessoltProgram, DemoScriptWithoutADisplaySaysSoAndStartsNothing) {
    ProcessGuard guard;
    const std::string output = (std::filesystem::temp_directory_path() /
                                ("run-output-" + std::to_string(::getpid()))).string();
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                std::string(OSTREL_RUN_SCRIPT) + " >" + output + " 2>&1";
    const auto started = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(output);
    EXPECT_NE(text.find("xvfb-run -a scripts/run"), std::string::npos) << text;
    EXPECT_NE(text.find("xvfb"), std::string::npos);
    EXPECT_TRUE(descendants().empty());
}
