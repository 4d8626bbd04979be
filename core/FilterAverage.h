#pragma once
// A moving average over a fixed window of up to 250 float values, used to
// smooth jog, velocity and sensor values. A plain value; not synchronised.
// Constant time per value: a running sum in double, summed afresh from the
// window each time the ring wraps so that rounding never accumulates (the
// platform's tick adds to three of them every cycle).

namespace DataTypes {

class FilterAverage {
public:
    static constexpr int MaxSize = 250;

    // The window is clamped to 1..MaxSize.
    explicit FilterAverage(int size);

    // Clamps like the constructor, then clears the values.
    void SetFilterSize(int size);
    // Clears values and average; keeps the window.
    void ResetFilter();
    // Adds v and returns the average of the values now in the window.
    float GetNewAverage(float v);
    // The last computed average (0 after a reset).
    float GetAverage() const { return m_Average; }
    int GetFilterSize() const { return m_Size; }

private:
    static int ClampSize(int size);

    int m_Size;
    float m_Values[MaxSize];
    int m_Index;
    float m_Average;
    int m_Count;
    double m_Sum;
};

} // namespace DataTypes
