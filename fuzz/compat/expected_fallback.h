/*
 * Supplies std::unexpected, std::bad_expected_access, std::unexpect and std::expected with the
 * standard's names, but only when <version> leaves __cpp_lib_expected undefined; otherwise the
 * file just includes <expected>. unexpected wraps an error so expected can tell it apart from a
 * value. expected keeps either a T or an E in a union, with a flag naming the live one; each
 * constructor builds one member in place, and each assignment ends the live member before building
 * the next. expected<void, E> stores only the error. The helpers and comparisons read the flag
 * first and forward to the live member.
 */
#pragma once

// A stand-in for std::expected, for the fuzz build alone. Debian's clang 14
// compiles against libstdc++ 12, whose <expected> stays empty below the
// concepts level that clang 16 first reports; the program itself is built
// with g++ and the real header. fuzz/CMakeLists.txt forces this file into
// every translation unit when the compiler lacks std::expected. It covers
// what the program uses, with the standard's names and meaning, so the code
// does not change; it adds to namespace std only because nothing else is
// there under that name.

#include <version>
#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Wraps an error so that expected can tell it from a value; error() hands it out by const
// reference, by reference or, on an rvalue, moved out.
template <class E>
class unexpected {
public:
    // The constraint keeps a copy of unexpected or an in_place_t tag away from this overload, so
    // those reach the copy constructor or the tagged one.
    template <class Err = E>
        requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
                 is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : _error(std::forward<Err>(e)) {}

    template <class... Args>
    constexpr explicit unexpected(in_place_t, Args&&... args) : _error(std::forward<Args>(args)...) {}

    constexpr const E& error() const& noexcept { return _error; }
    constexpr E& error() & noexcept { return _error; }
    constexpr E&& error() && noexcept { return std::move(_error); }

    template <class E2>
    friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
        return x.error() == y.error();
    }

private:
    E _error;
};

// The guide takes its argument by value, so unexpected(x) stores the decayed type of x.
template <class E>
unexpected(E) -> unexpected<E>;

// Thrown by value() when no value is held; it keeps its own copy of the error.
template <class E>
class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : _error(std::move(e)) {}
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
    const E& error() const& noexcept { return _error; }

private:
    E _error;
};

// True only for specializations of unexpected; the converting constructor and assignment of
// expected use it so an unexpected goes to the error overloads instead of being turned into a T.
template <class X>
inline constexpr bool __hostedby_is_unexpected = false;
template <class G>
inline constexpr bool __hostedby_is_unexpected<unexpected<G>> = true;

// The explicit default constructor keeps a bare {} from converting into the tag.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Holds a T or an E in the union _u, with _has naming the live member. Every constructor builds
// exactly one member with construct_at, and the destructor and destroy end the one _has names, so
// _has must match the built member and must not change while it is live.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    constexpr expected() requires is_default_constructible_v<T> : _has(true) { construct_value(); }

    constexpr expected(const expected& other) : _has(other._has) {
        if (_has) construct_value(other._u.value);
        else construct_error(other._u.error);
    }

    constexpr expected(expected&& other) noexcept(
        is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>)
        : _has(other._has) {
        if (_has) construct_value(std::move(other._u.value));
        else construct_error(std::move(other._u.error));
    }

    // Builds a value from anything T can be made from, except another expected, a tag or an
    // unexpected; it is explicit exactly when U does not convert to T implicitly.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 !is_same_v<remove_cvref_t<U>, unexpect_t> && !__hostedby_is_unexpected<remove_cvref_t<U>> &&
                 is_constructible_v<T, U>)
    constexpr explicit(!is_convertible_v<U, T>) expected(U&& v) : _has(true) {
        construct_value(std::forward<U>(v));
    }

    template <class G>
        requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e) : _has(false) {
        construct_error(e.error());
    }

    template <class G>
        requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e) : _has(false) {
        construct_error(std::move(e).error());
    }

    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : _has(true) {
        construct_value(std::forward<Args>(args)...);
    }

    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : _has(false) {
        construct_error(std::forward<Args>(args)...);
    }

    constexpr ~expected() { destroy(); }

    // The copy is built first, so a copy that throws leaves *this as it was; only then is the old
    // member ended and the copy moved in.
    constexpr expected& operator=(const expected& other) {
        if (this != &other) {
            expected copy(other);
            destroy();
            move_from(std::move(copy));
        }
        return *this;
    }

    constexpr expected& operator=(expected&& other) noexcept(
        is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>) {
        if (this != &other) {
            destroy();
            move_from(std::move(other));
        }
        return *this;
    }

    // The new T is made into a local before the old member is destroyed, so a throwing
    // construction leaves the object unchanged; the error assignments and emplace keep the same
    // order.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !__hostedby_is_unexpected<remove_cvref_t<U>> &&
                 is_constructible_v<T, U>)
    constexpr expected& operator=(U&& v) {
        T value(std::forward<U>(v));
        destroy();
        _has = true;
        construct_value(std::move(value));
        return *this;
    }

    template <class G>
    constexpr expected& operator=(const unexpected<G>& e) {
        E error(e.error());
        destroy();
        _has = false;
        construct_error(std::move(error));
        return *this;
    }

    template <class G>
    constexpr expected& operator=(unexpected<G>&& e) {
        E error(std::move(e).error());
        destroy();
        _has = false;
        construct_error(std::move(error));
        return *this;
    }

    template <class... Args>
    constexpr T& emplace(Args&&... args) {
        T value(std::forward<Args>(args)...);
        destroy();
        _has = true;
        construct_value(std::move(value));
        return _u.value;
    }

    constexpr bool has_value() const noexcept { return _has; }
    constexpr explicit operator bool() const noexcept { return _has; }

    // Neither access tests _has; they assume a value is held, so callers test has_value first or
    // use value().
    constexpr const T* operator->() const noexcept { return addressof(_u.value); }
    constexpr T* operator->() noexcept { return addressof(_u.value); }
    constexpr const T& operator*() const& noexcept { return _u.value; }
    constexpr T& operator*() & noexcept { return _u.value; }
    constexpr T&& operator*() && noexcept { return std::move(_u.value); }

    // The checked access throws bad_expected_access with a copy of the error, or with the error
    // moved out on an rvalue.
    constexpr const T& value() const& {
        if (!_has) throw bad_expected_access<E>(_u.error);
        return _u.value;
    }
    constexpr T& value() & {
        if (!_has) throw bad_expected_access<E>(_u.error);
        return _u.value;
    }
    constexpr T&& value() && {
        if (!_has) throw bad_expected_access<E>(std::move(_u.error));
        return std::move(_u.value);
    }

    constexpr const E& error() const& noexcept { return _u.error; }
    constexpr E& error() & noexcept { return _u.error; }
    constexpr E&& error() && noexcept { return std::move(_u.error); }

    // Returns a copy of the value, or other converted to T when an error is held.
    template <class U>
    constexpr T value_or(U&& other) const& {
        return _has ? _u.value : static_cast<T>(std::forward<U>(other));
    }
    template <class U>
    constexpr T value_or(U&& other) && {
        return _has ? std::move(_u.value) : static_cast<T>(std::forward<U>(other));
    }

    // f must return an expected that can be built from unexpect and E; on an error f is not called
    // and the error is copied into a fresh R.
    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F, const T&>>;
        if (_has) return std::invoke(std::forward<F>(f), _u.value);
        return R(unexpect, _u.error);
    }
    // Wraps f's result in expected<U, E>; when f returns void the result is a success of
    // expected<void, E>. On an error f is not called and the error is copied across.
    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = remove_cv_t<invoke_result_t<F, const T&>>;
        if (_has) {
            if constexpr (is_void_v<U>) {
                std::invoke(std::forward<F>(f), _u.value);
                return expected<U, E>();
            } else {
                return expected<U, E>(in_place, std::invoke(std::forward<F>(f), _u.value));
            }
        }
        return expected<U, E>(unexpect, _u.error);
    }
    // f must return an expected that can hold a T; on a value f is not called and the value is
    // copied into G in place.
    template <class F>
    constexpr auto or_else(F&& f) const& {
        using G = remove_cvref_t<invoke_result_t<F, const E&>>;
        if (_has) return G(in_place, _u.value);
        return std::invoke(std::forward<F>(f), _u.error);
    }

    // Two expecteds are equal when both hold equal values or both hold equal errors; a value never
    // equals an error.
    template <class T2, class E2>
        requires(!is_void_v<T2>)
    friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
        if (x.has_value() != y.has_value()) return false;
        return x.has_value() ? *x == *y : x.error() == y.error();
    }
    template <class T2>
    friend constexpr bool operator==(const expected& x, const T2& v) {
        return x.has_value() && *x == v;
    }
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && x.error() == e.error();
    }

private:
    template <class... Args>
    constexpr void construct_value(Args&&... args) {
        std::construct_at(addressof(_u.value), std::forward<Args>(args)...);
    }
    template <class... Args>
    constexpr void construct_error(Args&&... args) {
        std::construct_at(addressof(_u.error), std::forward<Args>(args)...);
    }
    // Ends the member _has names and leaves _has as it was, so the caller must set _has and build
    // a new member right after.
    constexpr void destroy() {
        if (_has) std::destroy_at(addressof(_u.value));
        else std::destroy_at(addressof(_u.error));
    }
    // Expects the storage to be empty; it takes other's flag and moves other's live member in,
    // leaving other's moved-from member for other's destructor.
    constexpr void move_from(expected&& other) {
        _has = other._has;
        if (_has) construct_value(std::move(other._u.value));
        else construct_error(std::move(other._u.error));
    }

    // The empty constructor and destructor keep the union from building or ending either member
    // itself, which lets T and E have non-trivial constructors and destructors; expected does that
    // work.
    union Storage {
        constexpr Storage() {}
        constexpr ~Storage() {}
        T value;
        E error;
    } _u;
    bool _has;
};

// With no value to store, _u holds only the error, and _has true means nothing lives in the
// storage.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    constexpr expected() noexcept : _has(true) {}

    constexpr expected(const expected& other) : _has(other._has) {
        if (!_has) std::construct_at(addressof(_u.error), other._u.error);
    }
    constexpr expected(expected&& other) noexcept(is_nothrow_move_constructible_v<E>) : _has(other._has) {
        if (!_has) std::construct_at(addressof(_u.error), std::move(other._u.error));
    }

    template <class G>
        requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e) : _has(false) {
        std::construct_at(addressof(_u.error), e.error());
    }
    template <class G>
        requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e) : _has(false) {
        std::construct_at(addressof(_u.error), std::move(e).error());
    }

    constexpr explicit expected(in_place_t) noexcept : _has(true) {}

    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : _has(false) {
        std::construct_at(addressof(_u.error), std::forward<Args>(args)...);
    }

    constexpr ~expected() { destroy(); }

    // Goes through a copy and the move assignment, so a throwing copy leaves *this unchanged.
    constexpr expected& operator=(const expected& other) {
        if (this != &other) {
            expected copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    constexpr expected& operator=(expected&& other) noexcept(is_nothrow_move_constructible_v<E>) {
        if (this != &other) {
            destroy();
            _has = other._has;
            if (!_has) std::construct_at(addressof(_u.error), std::move(other._u.error));
        }
        return *this;
    }
    template <class G>
    constexpr expected& operator=(const unexpected<G>& e) {
        return *this = expected(e);
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& e) {
        return *this = expected(std::move(e));
    }

    constexpr void emplace() noexcept {
        destroy();
        _has = true;
    }

    constexpr bool has_value() const noexcept { return _has; }
    constexpr explicit operator bool() const noexcept { return _has; }
    constexpr void operator*() const noexcept {}

    constexpr void value() const& {
        if (!_has) throw bad_expected_access<E>(_u.error);
    }
    constexpr void value() && {
        if (!_has) throw bad_expected_access<E>(std::move(_u.error));
    }

    constexpr const E& error() const& noexcept { return _u.error; }
    constexpr E& error() & noexcept { return _u.error; }
    constexpr E&& error() && noexcept { return std::move(_u.error); }

    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F>>;
        if (_has) return std::invoke(std::forward<F>(f));
        return R(unexpect, _u.error);
    }
    // On success f is not called and a default-built G is returned, which for an expected is a
    // success.
    template <class F>
    constexpr auto or_else(F&& f) const& {
        using G = remove_cvref_t<invoke_result_t<F, const E&>>;
        if (_has) return G();
        return std::invoke(std::forward<F>(f), _u.error);
    }

    template <class E2>
    friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
        if (x.has_value() != y.has_value()) return false;
        return x.has_value() || x.error() == y.error();
    }
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && x.error() == e.error();
    }

private:
    // Ends the error if one is live and then marks the object a success, so afterwards there is
    // nothing to destroy; the move assignment then sets _has to other's state.
    constexpr void destroy() {
        if (!_has) std::destroy_at(addressof(_u.error));
        _has = true;
    }

    union Storage {
        constexpr Storage() {}
        constexpr ~Storage() {}
        E error;
    } _u;
    bool _has;
};

}  // namespace std

#endif  // !__cpp_lib_expected
