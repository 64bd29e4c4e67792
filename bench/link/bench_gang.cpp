// Gang upload: `corvenna-cli upload --port ... --port ...` to N boards at
// once, N = 1, 4, 8, 16, against SimGang's devices paced like a UART. Each
// board's rate (answers per second, "r" read → last answer read, as the
// device saw it) is given as a ratio to the single board's rate of the same
// round; the goal is 0.95 or more for every board. Beside it: boards per
// minute (N / the CLI's wall time, open to exit), the CPU time the CLI used
// (its rusage), and the simulator's own CPU time, which must stay well below
// a core for it not to be the bottleneck.
//
// Each run is matched by one of minimal C hosts (one thread a board: blocking
// read, one write per answer) on the same simulator, which shows what the
// ptys themselves allow at that N on this machine.
//
// bench_gang [KIB [BAUD [ROUNDS]]]   (default: 8 115200 3)
#include "benchsupport.h"

#include "simgang.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace bench;

namespace {

struct GangRun {
    int exitCode = -1;
    double wallSeconds = 0;
    double cliCpuSeconds = 0; // user + system, the CLI and its threads
    double simCpuSeconds = 0;
    std::vector<double> rates; // answers per second, per board
    double roundTripUs = 0;    // mean over all boards' requests: request written → answer read
    double lateUs = 0;         // mean: request due → written
};

// The smallest possible host for one board, as a reference for the line
// itself: raw line, blocking reads, one write per answer.
void minimalHost(const std::string &path, const std::vector<std::uint8_t> &image, std::size_t requests)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIOFLUSH);
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != 'g') {
    }
    c = 'r';
    (void)!::write(fd, &c, 1);
    for (std::size_t i = 0; i < requests; ++i) {
        const char want = i % 2 ? 'x' : 'y';
        do {
            if (::read(fd, &c, 1) != 1) {
                ::close(fd);
                return;
            }
        } while (c != want);
        const char answer = char(i < image.size() ? image[i] : 0xFF);
        (void)!::write(fd, &answer, 1);
    }
    ::tcdrain(fd);
    ::close(fd);
}

double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The devices' figures, once each has read its last answer (the program
// may exit a moment before the device has read it).
void takeFigures(GangRun &run, const SimGang &sim, std::size_t requests)
{
    double roundTrips = 0, late = 0, count = 0;
    for (std::size_t i = 0; i < sim.size(); ++i) {
        sim.waitForReceived(i, requests + 1, std::chrono::seconds(2));
        const SimGang::Result r = sim.result(i);
        const double span = double(r.lastAnswerNs - r.replyNs) / 1e9;
        run.rates.push_back(r.answers == requests && span > 0 ? double(r.answers) / span : 0);
        roundTrips += double(r.roundTripNs) / 1e3;
        late += double(r.lateNs) / 1e3;
        count += double(r.answers);
    }
    run.roundTripUs = count > 0 ? roundTrips / count : 0;
    run.lateUs = count > 0 ? late / count : 0;
}

std::vector<SimGang::Board> scriptsFor(std::size_t boards, std::size_t requests)
{
    std::vector<SimGang::Board> scripts(boards);
    for (SimGang::Board &b : scripts)
        b.requests = requests;
    return scripts;
}

GangRun runMinimal(std::size_t boards, const std::vector<std::uint8_t> &image, int baud)
{
    GangRun run;
    const std::size_t requests = image.size() + 511;
    SimGang sim(scriptsFor(boards, requests), baud);
    const double simBefore = sim.cpuSeconds();
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < boards; ++i)
        hosts.emplace_back(minimalHost, sim.path(i), std::cref(image), requests);
    for (std::thread &host : hosts)
        host.join();
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.simCpuSeconds = sim.cpuSeconds() - simBefore;
    run.exitCode = 0;
    takeFigures(run, sim, requests);
    return run;
}

GangRun runGang(std::size_t boards, std::size_t requests, int baud, const std::string &hex)
{
    GangRun run;
    SimGang sim(scriptsFor(boards, requests), baud);

    std::vector<std::string> args{CORVENNA_CLI, "upload", "--baud", std::to_string(baud)};
    for (std::size_t i = 0; i < boards; ++i) {
        args.push_back("--port");
        args.push_back(sim.path(i));
    }
    args.push_back(hex);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The CLI's messages and table would only drown the figures.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const double simBefore = sim.cpuSeconds();
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.simCpuSeconds = sim.cpuSeconds() - simBefore;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cliCpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    takeFigures(run, sim, requests);
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void printRun(const char *who, std::size_t n, const GangRun &run, double single)
{
    std::vector<double> ratios;
    for (double rate : run.rates)
        ratios.push_back(single > 0 ? rate / single : 0);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("    %-12s N=%2zu: %.0f..%.0f B/s a board, ratio to one board %.3f..%.3f; %.1f boards/min; ", who, n,
                *std::min_element(run.rates.begin(), run.rates.end()),
                *std::max_element(run.rates.begin(), run.rates.end()), *low, *high,
                double(n) * 60.0 / run.wallSeconds);
    if (run.cliCpuSeconds > 0)
        std::printf("CPU %.2f s in %.2f s (%.0f%% of a core); ", run.cliCpuSeconds, run.wallSeconds,
                    100.0 * run.cliCpuSeconds / run.wallSeconds);
    std::printf("simulator CPU %.2f s (%.0f%%); round trip %.0f us, simulator late %.0f us%s\n", run.simCpuSeconds,
                100.0 * run.simCpuSeconds / run.wallSeconds, run.roundTripUs, run.lateUs,
                run.exitCode == 0 && *low > 0 ? "" : "  [FAILED]");
    std::fflush(stdout);
}

double slowest(const GangRun &run) { return run.rates.empty() ? 0 : *std::min_element(run.rates.begin(), run.rates.end()); }

} // namespace

int main(int argc, char **argv)
{
    const std::size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const int baud = argc > 2 ? std::atoi(argv[2]) : 115200;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

    QTemporaryDir dir;
    const std::vector<std::uint8_t> image = makeImage(kib * 1024);
    const std::string hex = dir.filePath(QStringLiteral("image.hex")).toStdString();
    if (!writeHexFile(QString::fromStdString(hex), image))
        return 1;
    const std::size_t requests = image.size() + 511;
    constexpr std::size_t kGangs[] = {1, 4, 8, 16};

    std::printf("== gang upload: %zu KiB image, %zu requests per board, devices paced at %d baud\n"
                "   corvenna-cli, and as a yardstick for the ptys themselves one minimal C host thread per board\n",
                kib, requests, baud);
    std::vector<double> cliWorst[4], minimalWorst[4], cliToMinimal[4];
    bool allOk = true;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("  round %d\n", round);
        double cliSingle = 0, minimalSingle = 0;
        for (std::size_t g = 0; g < 4; ++g) {
            const std::size_t n = kGangs[g];
            // The order turns round by round, so a slow spell doesn't always hit the same one.
            GangRun cli, minimal;
            if (round % 2) {
                cli = runGang(n, requests, baud, hex);
                minimal = runMinimal(n, image, baud);
            } else {
                minimal = runMinimal(n, image, baud);
                cli = runGang(n, requests, baud, hex);
            }
            if (n == 1) {
                cliSingle = slowest(cli);
                minimalSingle = slowest(minimal);
            }
            printRun("corvenna-cli", n, cli, cliSingle);
            printRun("minimal", n, minimal, minimalSingle);
            allOk = allOk && cli.exitCode == 0 && slowest(cli) > 0;
            cliWorst[g].push_back(cliSingle > 0 ? slowest(cli) / cliSingle : 0);
            minimalWorst[g].push_back(minimalSingle > 0 ? slowest(minimal) / minimalSingle : 0);
            cliToMinimal[g].push_back(slowest(minimal) > 0 ? slowest(cli) / slowest(minimal) : 0);
        }
    }
    std::printf("  medians over %d rounds of the slowest board:\n", rounds);
    for (std::size_t g = 0; g < 4; ++g)
        std::printf("    N=%2zu: corvenna-cli %.3f of its one board (goal >= 0.95); minimal hosts %.3f of theirs; "
                    "corvenna-cli %.3f of the minimal host at the same N\n",
                    kGangs[g], median(cliWorst[g]), median(minimalWorst[g]), median(cliToMinimal[g]));
    return allOk ? 0 : 1;
}
