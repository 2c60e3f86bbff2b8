#pragma once
// One plug-in parameter: its range, step and display, and its current value, an atomically
// stored double that the audio thread reads while the host and UI threads write it.

#include <atomic>
#include <string>

namespace iplug {

class IParam {
 public:
  enum EParamType { kTypeNone, kTypeBool, kTypeDouble };
  enum EFlags : int { kFlagsNone = 0, kFlagCannotAutomate = 1, kFlagStepped = 2 };

  // Linear mapping between a value and its normalised form.
  struct ShapeLinear {};

  IParam() = default;
  IParam(const IParam&) = delete;
  IParam& operator=(const IParam&) = delete;

  // An on/off parameter: values are stepped to 0 or 1.
  void InitBool(const char* name, bool defaultValue, const char* label = "", int flags = 0,
                const char* group = "", const char* offText = "off", const char* onText = "on");

  // A continuous parameter: values are clamped to [minVal, maxVal], never rounded to the step
  // (only a float's error off it is taken away, by FromNormalized; see SnapToStep).
  void InitDouble(const char* name, double defaultVal, double minVal, double maxVal, double step,
                  const char* label = "", int flags = 0, const char* group = "",
                  const ShapeLinear& shape = ShapeLinear{}, const char* customUnit = "");

  double Value() const { return mValue.load(std::memory_order_relaxed); }
  bool Bool() const { return Value() >= 0.5; }

  // Stores v: rounded to the step when stepped, clamped to the range. A value that is not a
  // number leaves the parameter at its default.
  void Set(double v);
  void SetNormalized(double normalized) { Set(FromNormalized(normalized)); }
  void SetToDefault() { Set(mDefault); }

  double GetNormalized() const { return ToNormalized(Value()); }
  double ToNormalized(double nonNormalizedValue) const;
  // The value a normalised value stands for, constrained and then put on the step grid when it
  // lies within the error a single-precision normalised value carries (SnapToStep).
  double FromNormalized(double normalizedValue) const;
  double Constrain(double v) const;
  // v moved onto the nearest step of the grid from the minimum when it lies within
  // range * 2^-22 of it: the error of a normalised value that a host or a stored state kept in
  // single precision, so that such a value reads back as the step it was set to. The step
  // value is the double nearest the decimal (-37.2 as strtod reads "-37.2"). Values farther from
  // the grid, and values of parameters without a step, come back as they are.
  double SnapToStep(double v) const;

  double GetMin() const { return mMin; }
  double GetMax() const { return mMax; }
  double GetRange() const { return mMax - mMin; }
  double GetDefault(bool normalized = false) const {
    return normalized ? ToNormalized(mDefault) : mDefault;
  }
  double GetStep() const { return mStep; }
  bool GetStepped() const { return (mFlags & kFlagStepped) != 0; }
  bool GetCanAutomate() const { return (mFlags & kFlagCannotAutomate) == 0; }
  EParamType Type() const { return mType; }
  const char* GetName() const { return mName.c_str(); }
  const char* GetLabel() const { return mLabel.c_str(); }
  const char* GetGroup() const { return mGroup.c_str(); }

  // Display text of a value ("off"/"on" for on/off parameters, the number otherwise).
  std::string GetDisplay(double value, bool normalized = false) const;
  // The value a display text stands for; false when the text is not understood.
  bool StringToValue(const char* text, double& value) const;

 private:
  EParamType mType = kTypeNone;
  std::string mName;
  std::string mLabel;
  std::string mGroup;
  std::string mOffText;
  std::string mOnText;
  double mMin = 0.0;
  double mMax = 1.0;
  double mStep = 1.0;
  double mDefault = 0.0;
  int mFlags = 0;
  int mDisplayPrecision = 1;
  std::atomic<double> mValue{0.0};
};

}  // namespace iplug
