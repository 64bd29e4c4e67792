// What the serial benchmarks share: firmware images and their HEX files, the
// device's per-request figures, process costs, the minimal host that every
// figure is compared with, and the main window driven through its buttons.
#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SimDevice;
class TTarvix;
class QTemporaryDir;

namespace bench {

using Clock = std::chrono::steady_clock;

// ---- figures -----------------------------------------------------------------

struct Spread {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0, mean = 0;
};
Spread spreadOf(std::vector<double> values);
std::string spreadText(const Spread &s, const char *unit);

// Round trip of each request as the device saw it (request written → answer
// read), in microseconds, from request `from` on.
std::vector<double> roundTripsUs(const SimDevice &device, std::size_t from = 0);
// Requests answered per second, first request written → last answer read.
double answersPerSecond(const SimDevice &device);

// CPU time of the whole process and of the calling thread, in seconds.
double processCpuSeconds();
double threadCpuSeconds();
// Resident set size now and at its peak, in KiB.
long residentKiB();
long peakResidentKiB();

// ---- images ------------------------------------------------------------------

// `size` bytes of a pattern in which every byte value occurs.
std::vector<std::uint8_t> makeImage(std::size_t size);
// The image as Intel HEX: 32-byte data records, an extended linear address
// record at every 64 KiB. False when the file can't be written.
bool writeHexFile(const QString &path, const std::vector<std::uint8_t> &image);

// ---- hosts -------------------------------------------------------------------

// The smallest possible host: open the line raw, read each request with a
// blocking read and write the answer, nothing else. Greets, then answers the
// image and the finishing run. The device's bootloader must have been started.
bool runMinimalHost(SimDevice &device, const std::vector<std::uint8_t> &image);

// Waits until a program has opened and set up the device's line (its raw
// line has no XON/XOFF until then), then greets after `settle`.
bool greetWhenConfigured(SimDevice &device, std::chrono::microseconds settle);

// The main window on the offscreen platform with its activity panel open (so
// terminal lines and the progress bar are drawn as on screen), its port set
// to the device and a HEX file loaded. Everything goes through its buttons.
class WindowRig {
public:
    // `activityPanel`: open the panel that shows the terminal lines.
    WindowRig(SimDevice &device, const QString &hexFile, bool activityPanel = true);
    ~WindowRig();

    TTarvix &window() { return *m_window; }

    // A click on "Connect"; the device greets `greetAfter` after the first
    // poll of the wait (never, when negative); `eachPoll` runs after every
    // poll of the wait. True once "Disconnect" shows.
    bool connect(std::chrono::microseconds greetAfter = std::chrono::microseconds(0),
                 std::function<void(int)> eachPoll = {});
    // A click on "Disconnect".
    void disconnect();
    // A click on "Begin uploading"; the completion dialog is closed when it
    // shows. True when the history says "Completed successfully.".
    bool upload();
    // The time the last connect() handed the greeting to the device.
    Clock::time_point greetingScheduledAt() const { return m_greetingAt; }

    // Lets the window's own timers and repaints run for a while.
    static void settle(std::chrono::milliseconds time);

private:
    void click(const char *button);

    SimDevice &m_device;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TTarvix> m_window;
    Clock::time_point m_greetingAt{};
};

// Runs `corvenna-cli upload` on the device's port; greets once the program
// has set the line up. Returns the exit code (-1 when it didn't finish).
int runCliUpload(SimDevice &device, const QString &cli, const QString &hexFile, const QStringList &options);

// Sets the environment a headless window needs, before QApplication exists,
// and keeps the offscreen platform's notes about size hints off the output.
void prepareHeadless();

} // namespace bench
