#include "cli_progress.h"

#include <algorithm>

#include "console.h"

namespace cli {

namespace {

int permilleOf(long long done, long long total) { return total > 0 ? int(done * 1000 / total) : 1000; }

// "Uploading [#####.....]  50.0%  512/1024"
std::string barText(const char *phase, int permille, long long done, long long total, int width)
{
    std::string bar(std::size_t(width), '.');
    std::fill_n(bar.begin(), permille * width / 1000, '#');
    char text[160];
    std::snprintf(text, sizeof text, "%-9s [%s] %5.1f%%  %lld/%lld", phase, bar.c_str(), permille / 10.0, done, total);
    return text;
}

bool stderrIsTerminal() { return console::isTerminal(stderr); }

std::size_t terminalColumns() { return std::size_t(console::columns(stderr)); }

} // namespace

// ---- one port ----------------------------------------------------------------

ProgressLine::ProgressLine() : m_enabled(stderrIsTerminal()) {}

void ProgressLine::show(const char *phase, long long done, long long total)
{
    if (!m_enabled)
        return;
    const int permille = permilleOf(done, total);
    if (phase == m_phase && permille == m_permille)
        return;
    m_phase = phase;
    m_permille = permille;
    std::fprintf(stderr, "\r%s", barText(phase, permille, done, total, 40).c_str());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressLine::end()
{
    if (m_drawn)
        std::fputc('\n', stderr);
    m_drawn = false;
    m_phase = nullptr;
}

void ProgressLine::message(std::FILE *to, const std::string &line)
{
    end();
    console::printLine(to, line);
    std::fflush(to);
}

// ---- several ports -----------------------------------------------------------

// Lives on its port's thread: it filters the bar's changes before taking
// the block's lock, so a byte that changes nothing on screen costs nothing.
class ProgressBlock::Line : public Progress {
public:
    Line(ProgressBlock &block, std::size_t index) : m_block(block), m_index(index) {}

    void show(const char *phase, long long done, long long total) override
    {
        // The count is kept even when the bar doesn't change, so that the
        // port's last line tells the bytes the device took, as the table does.
        m_done = done;
        m_total = total;
        const int permille = permilleOf(done, total);
        if (phase == m_phase && permille == m_permille)
            return;
        m_phase = phase;
        m_permille = permille;
        m_block.update(m_index, barText(phase, permille, done, total, kBarWidth));
    }
    void end() override {}
    void message(std::FILE *to, const std::string &line) override { m_block.message(to, line); }

    void settle(const char *state)
    {
        m_block.update(m_index, m_phase ? barText(state, m_permille, m_done, m_total, kBarWidth) : state);
    }

private:
    static constexpr int kBarWidth = 20;
    ProgressBlock &m_block;
    std::size_t m_index;
    const char *m_phase = nullptr;
    int m_permille = -1;
    long long m_done = 0;
    long long m_total = 0;
};

ProgressBlock::ProgressBlock(const std::vector<std::string> &ports)
    : m_enabled(stderrIsTerminal()), m_stdoutToo(console::isTerminal(stdout)),
      m_columns(m_enabled ? terminalColumns() - 1 : 0), m_width(0)
{
    for (const std::string &port : ports)
        m_width = std::max(m_width, port.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        m_lines.push_back(std::make_unique<Line>(*this, i));
        m_prefixes.push_back(ports[i] + std::string(m_width - ports[i].size() + 1, ' '));
        m_texts.push_back(m_prefixes.back() + "Waiting");
    }
    std::lock_guard g(m_lock);
    drawAll();
}

ProgressBlock::~ProgressBlock() = default;

Progress &ProgressBlock::port(std::size_t index) { return *m_lines.at(index); }

void ProgressBlock::settle(std::size_t index, const char *state) { m_lines.at(index)->settle(state); }

void ProgressBlock::close()
{
    std::lock_guard g(m_lock);
    m_enabled = false; // the block stays on screen; the cursor is below it already
}

void ProgressBlock::drawAll()
{
    if (!m_enabled)
        return;
    // A line wider than the terminal would wrap and throw the cursor moves off.
    const std::size_t columns = m_columns;
    for (const std::string &text : m_texts)
        std::fprintf(stderr, "\r%.*s\x1b[K\n", int(std::min(columns, text.size())), text.c_str());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBlock::update(std::size_t index, const std::string &bar)
{
    std::lock_guard g(m_lock);
    m_texts[index] = m_prefixes[index] + bar;
    if (!m_enabled)
        return;
    if (!m_drawn) {
        drawAll();
        return;
    }
    const std::size_t columns = m_columns;
    const std::size_t up = m_texts.size() - index;
    std::fprintf(stderr, "\x1b[%zuA\r%.*s\x1b[K\x1b[%zuB\r", up, int(std::min(columns, m_texts[index].size())),
                 m_texts[index].c_str(), up);
    std::fflush(stderr);
}

void ProgressBlock::message(std::FILE *to, const std::string &line)
{
    std::lock_guard g(m_lock);
    const bool lift = m_enabled && m_drawn && (to == stderr || m_stdoutToo);
    if (lift) {
        // Clear the block, print the line where it began, draw it again below.
        std::fprintf(stderr, "\x1b[%zuA\r\x1b[J", m_texts.size());
        std::fflush(stderr);
        m_drawn = false;
    }
    console::printLine(to, line);
    std::fflush(to);
    if (lift)
        drawAll();
}

} // namespace cli
