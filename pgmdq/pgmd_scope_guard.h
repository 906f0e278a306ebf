// Scope guard: runs an action when the scope ends, on every path, so that JTAG
// handles and scan buffers are released also when an internal error is reported.
#pragma once

#include <utility>

template <class F> class SCOPE_EXIT {
public:
    explicit SCOPE_EXIT(F action) : m_action(std::move(action)) {}
    ~SCOPE_EXIT() { m_action(); }
    SCOPE_EXIT(const SCOPE_EXIT&) = delete;
    SCOPE_EXIT& operator=(const SCOPE_EXIT&) = delete;

private:
    F m_action; // action run at scope exit
};
