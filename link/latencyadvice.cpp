#include "latencyadvice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "comport.h"
#include "comport_native.h"

namespace bootproto {

namespace {

std::string ms(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

// "about 25 s", "about 8 min 10 s", "about 2 h 5 min".
std::string duration(double seconds)
{
    char text[48];
    if (seconds < 59.5) {
        std::snprintf(text, sizeof text, "about %d s", std::max(1, int(std::lround(seconds))));
    } else if (seconds < 3600) {
        const long tens = std::lround(seconds / 10); // to the nearest 10 s
        if (tens % 6 == 0)
            std::snprintf(text, sizeof text, "about %ld min", tens / 6);
        else
            std::snprintf(text, sizeof text, "about %ld min %ld s", tens / 6, tens % 6 * 10);
    } else {
        const long minutes = std::lround(seconds / 60);
        std::snprintf(text, sizeof text, "about %ld h %ld min", minutes / 60, minutes % 60);
    }
    return text;
}

std::string str(const QString &text) { return text.toStdString(); }

// Where the adapter holds the bytes and how to lower its timer; the command
// and the rule on lines of their own, to be copied.
std::vector<std::string> sysfsAdvice(const AdapterTimer &t, const std::string &faster)
{
    const std::string file = str(t.location);
    const std::string driver = t.driver.isEmpty() ? std::string() : "DRIVER==\"" + str(t.driver) + "\", ";
    const std::string adapter = str(t.port) + "'s adapter" + (t.driver.isEmpty() ? "" : " (" + str(t.driver) + ")");
    const std::string timer = t.ms >= 0 ? "its latency timer, " + std::to_string(t.ms) + " ms (" + file + ")"
                                        : "its latency timer (" + file + ")";
    return {adapter + " holds the bytes it receives for " + timer + ". At 1 ms " + faster + ". Lower it with",
            "    echo 1 | sudo tee " + file,
            "until the adapter is plugged in again, or for good with this line in "
            "/etc/udev/rules.d/99-usb-serial-latency.rules:",
            "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", " + driver + "ATTR{latency_timer}=\"1\""};
}

std::string registryAdvice(const AdapterTimer &t, const std::string &faster)
{
    const std::string port = str(t.port);
    const std::string timer = t.ms >= 0 ? "its Latency Timer, " + std::to_string(t.ms) + " ms (" + str(t.location)
                                              + "\\LatencyTimer)"
                                        : "its Latency Timer (" + str(t.location) + "\\LatencyTimer)";
    return port + " is an FTDI adapter whose driver holds the bytes it receives for " + timer + ". At 1 ms "
           + faster + ": in the Device Manager open Ports (COM & LPT), USB Serial Port (" + port
           + "), Properties, Port Settings, Advanced..., set Latency Timer (msec) to 1, press OK in both dialogs "
             "and connect again.";
}

// The adapter's timer is short already, or there is none.
std::string elsewhere(const AdapterTimer &t, const std::string &faster)
{
    if (t.source != AdapterTimer::Source::None && t.ms >= 0 && t.ms <= 1)
        return str(t.port) + "'s adapter hands its bytes on every " + std::to_string(t.ms)
               + " ms already: the time goes to the device itself or to a USB chip on the board (many boards "
                 "forward through one on a timer of its own).";
    const std::string ftdi = t.terms == AdapterTimer::Terms::Windows
                                 ? "for an FTDI adapter: Device Manager, Ports (COM & LPT), the port's Properties, "
                                   "Port Settings, Advanced..., Latency Timer (msec)"
                                 : "for an FTDI adapter the file /sys/bus/usb-serial/devices/TTY/latency_timer, "
                                   "as root: echo 1 > that file";
    const std::string port = t.port.isEmpty() ? std::string("the port")
                                              : str(t.port) + (t.driver.isEmpty() ? "" : " (" + str(t.driver) + ")");
    return "The time goes to something between " + port + " and the device: a USB serial adapter's latency timer ("
           + ftdi + "), a USB chip on the board, or the device itself. At 1 ms per request " + faster + ".";
}

} // namespace

std::vector<std::string> latencyAdviceText(double perRequestMs, double wireMs, long long requests,
                                           const AdapterTimer &timer)
{
    const double total = double(requests) * perRequestMs / 1000;
    const double fast = double(requests) * (wireMs + 1) / 1000;
    std::vector<std::string> lines;
    lines.push_back("The device's requests come " + ms(perRequestMs) + " apart, where the line needs "
                    + ms(wireMs) + " for a request and its answer: this upload will take " + duration(total)
                    + ".");
    const std::string faster = "it would take " + duration(fast);
    const bool longTimer = timer.ms < 0 || timer.ms > 1;
    if (timer.source == AdapterTimer::Source::Sysfs && longTimer) {
        const std::vector<std::string> advice = sysfsAdvice(timer, faster);
        lines.insert(lines.end(), advice.begin(), advice.end());
    } else if (timer.source == AdapterTimer::Source::FtdiRegistry && longTimer) {
        lines.push_back(registryAdvice(timer, faster));
    } else {
        lines.push_back(elsewhere(timer, faster));
    }
    return lines;
}

AdapterTimer lookUpAdapterTimer(const QString &device, const QString &root)
{
    return comnative::adapterTimer(comnative::devicePath(device),
                                   root.isEmpty() ? comnative::adapterTimerRoot() : root);
}

LatencyAdvice::LatencyAdvice(const TComPort &port, long long requests, QString root)
    : m_device(port.Port), m_root(std::move(root)), m_requests(requests)
{
    const int baud = baudRateValue(port.BaudRate, port.CustomBaudRate);
    // A request and its answer, 10 bits each.
    m_wireMs = baud > 0 ? 2 * 10 * 1000.0 / baud : 0;
    m_arrivals.reserve(Sampled + 1);
}

std::vector<std::string> LatencyAdvice::requestCame(long long index, Clock::time_point at)
{
    if (m_decided || index > Sampled)
        return {};
    m_arrivals.push_back(at);
    if (index < Sampled)
        return {};
    m_decided = true;
    // The median: a page write or a busy moment in between doesn't count.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < m_arrivals.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(m_arrivals[i] - m_arrivals[i - 1]).count());
    if (gaps.empty())
        return {};
    std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
    const double pace = gaps[gaps.size() / 2];
    if (pace - m_wireMs < SlowMs)
        return {};
    return latencyAdviceText(pace, m_wireMs, m_requests, lookUpAdapterTimer(m_device, m_root));
}

} // namespace bootproto
