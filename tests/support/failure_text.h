#pragma once
// The text of the failure a call must end with.

#include <gtest/gtest.h>

#include <string>

namespace tavrik::test {

// Runs fn, which must throw E; gives its text (and records a test failure when fn does not throw).
template <class E, class Fn> std::string failureText(Fn fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure was thrown";
    return {};
}

} // namespace tavrik::test
