// Runs a release action on every way out of a scope.
#pragma once

// Stores a callable and runs it in the destructor unless Dismiss was called first, with ScopeExit
// deducing the callable's type.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F Action) : Action_(Action), Active_(true) {}
  // Disarms the source so the action runs once.
  ScopeGuard(ScopeGuard &&Other) : Action_(Other.Action_), Active_(Other.Active_) { Other.Active_ = false; }
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (Active_) {
      Action_();
    }
  }
  void Dismiss() { Active_ = false; }

 private:
  F Action_;
  bool Active_;
};

template <typename F>
ScopeGuard<F> ScopeExit(F Action) {
  return ScopeGuard<F>(Action);
}
