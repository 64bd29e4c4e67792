// What `corvenna-cli upload` shows while it runs: the per-port messages and,
// for a person watching a terminal (stderr is one), a progress bar per port.
// One port draws its bar on one line, redrawn in place; several ports share
// a block of lines, one per port, kept at the bottom while messages scroll
// above it. Bars are redrawn only when what they show changes, so they cost
// nothing per byte.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cli {

// One port's view of the display; the upload of that port talks to it only.
class Progress {
public:
    virtual ~Progress() = default;
    // The bar: `phase` ("Uploading", "Finishing") and done / total.
    virtual void show(const char *phase, long long done, long long total) = 0;
    // The bar is done for now; messages may follow.
    virtual void end() = 0;
    // A whole line of text to `to` (stdout or stderr), clear of the bars.
    virtual void message(std::FILE *to, const std::string &line) = 0;
};

// The bar of a single port on stderr's last line, as a one-port upload shows it.
class ProgressLine : public Progress {
public:
    ProgressLine();
    ~ProgressLine() override { end(); }
    void show(const char *phase, long long done, long long total) override;
    void end() override;
    void message(std::FILE *to, const std::string &line) override;

private:
    bool m_enabled;
    bool m_drawn = false;
    const char *m_phase = nullptr;
    int m_permille = -1;
};

// The bars of several ports, one line each, shared by the ports' threads.
class ProgressBlock {
public:
    explicit ProgressBlock(const std::vector<std::string> &ports);
    ~ProgressBlock();
    ProgressBlock(const ProgressBlock &) = delete;
    ProgressBlock &operator=(const ProgressBlock &) = delete;

    // The view of port number `index` (in command-line order).
    Progress &port(std::size_t index);
    // The port's line shows `state` ("Done", "Failed") from now on.
    void settle(std::size_t index, const char *state);
    // Leaves the block as it stands and moves below it.
    void close();

private:
    class Line;
    friend class Line;
    void update(std::size_t index, const std::string &text);
    void message(std::FILE *to, const std::string &line);
    void drawAll();

    std::mutex m_lock;
    bool m_enabled;
    bool m_drawn = false;
    bool m_stdoutToo;                    // messages to stdout land on the terminal as well
    std::size_t m_columns;               // a line wider than this would wrap
    std::size_t m_width;                 // of the port column
    std::vector<std::string> m_prefixes; // each port's name, padded to the column
    std::vector<std::string> m_texts;    // each port's whole line
    std::vector<std::unique_ptr<Line>> m_lines;
};

} // namespace cli
