#pragma once
// Throttles the log lines of a run of bus failures with one error number:
// the 1st, 11th, 26th and 51st failure and every 50th after it are logged,
// the first of a run without a count, the later ones with it. A failure
// with another error number, or the first after a success, starts a new run.
// Not synchronised: the owner serialises the calls.

namespace Zorvan::Hardware {

class ErrorSeriesThrottle {
public:
    enum class Line { None, Short, Long };

    // Records a failure; the line to log and, for Long, the count before
    // this failure (10, 25, 50, 100, ...).
    Line Failure(int error, int& count);
    // A success: the next failure starts a new run (the count stays).
    void Success() { m_LastError = 0; }

    int GetLastError() const { return m_LastError; }
    int GetCount() const { return m_Count; }

private:
    int m_LastError = 0;
    int m_Count = 0;
};

} // namespace Zorvan::Hardware
