// How fast the device's requests come, for the window and the command line:
// every byte of the upload costs a round trip on the line, and a USB serial
// adapter holds what it receives until its latency timer runs out (16 ms by
// default on many), which makes an upload many times slower than its bytes.
// After the first requests LatencyAdvice says once how long the upload will
// take and what would make it faster, in the system's terms, when the round
// trips are slow enough to matter.
#pragma once

#include <QString>

#include <chrono>
#include <string>
#include <vector>

class TComPort;

namespace bootproto {

// What the system tells of the latency timer of the USB serial adapter
// behind a port.
struct AdapterTimer {
    enum class Source { None,         // nothing known: not such an adapter, or one without a timer
                        Sysfs,        // Linux: the usb-serial driver's latency_timer file
                        FtdiRegistry, // Windows: the FTDI driver's LatencyTimer value
    };
    enum class Terms { Linux,
                       Windows };
    Source source = Source::None;
    Terms terms = Terms::Linux;
    QString port;     // "ttyUSB0", "COM3"
    QString driver;   // the driver's name where known ("ftdi_sio")
    QString location; // the file, or the registry key, that holds the timer
    int ms = -1;      // the timer's value; -1 when it could not be read
};

// The system's facts for the port `device` (a name or a path). `root` stands
// for where the system keeps them (the sysfs mount, the registry key of the
// FTDI driver's devices); empty for the system's own.
AdapterTimer lookUpAdapterTimer(const QString &device, const QString &root = {});

// The advice's lines, from the pace of the requests (`perRequestMs`
// between two), the line's own share of it (`wireMs`) and the number of
// requests of the whole upload.
std::vector<std::string> latencyAdviceText(double perRequestMs, double wireMs, long long requests,
                                           const AdapterTimer &timer);

class LatencyAdvice {
public:
    using Clock = std::chrono::steady_clock;

    // Requests whose pace decides.
    static constexpr int Sampled = 32;
    // How much slower than the line itself they must come to be worth a word.
    static constexpr double SlowMs = 1.5;

    // For an upload of `requests` requests on `port` (its name and baud
    // rate); `root` as lookUpAdapterTimer takes it.
    LatencyAdvice(const TComPort &port, long long requests, QString root = {});

    // Request number `index` has come. Once the first ones have, and only
    // then, gives the advice's lines when they came slowly; otherwise none.
    std::vector<std::string> requestCame(long long index, Clock::time_point at = Clock::now());

private:
    QString m_device;
    QString m_root;
    double m_wireMs;
    long long m_requests;
    std::vector<Clock::time_point> m_arrivals;
    bool m_decided = false;
};

} // namespace bootproto
