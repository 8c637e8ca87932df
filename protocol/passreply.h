// The reply to any request a gateway passes on, read by its length as the
// reply's function code gives it (libmodbus's compute_response_length, on
// the reply's side): the module's own commands and every public function.
// Where the function tells no length, the reply ends when the line goes
// quiet. Plain standard C++: no Qt, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz {

class PassReply {
public:
    // request: the RTU frame sent. dropEcho: the line brings each request
    // back before its reply (a 2-wire adapter): identical leading bytes are
    // taken for it; otherwise only where they cannot be the reply itself.
    PassReply(std::span<const std::uint8_t> request, bool dropEcho);

    std::size_t Feed(std::span<const std::uint8_t> bytes);
    std::size_t Missing() const;
    bool Complete() const { return Missing() == 0; }
    // Bytes came that make no reply of known length yet: a quiet line ends the wait.
    bool Settling() const;

    enum class Verdict { Good, NoAnswer, Damaged };
    // At the end of the wait: a whole reply with a good checksum from the
    // address asked (any address for the fixed address FA), or not.
    Verdict Judge() const;
    // The reply (echo dropped).
    std::span<const std::uint8_t> Bytes() const;
    bool EchoDropped() const { return echoDropped_; }

private:
    // The reply's whole length from its first bytes; 0 where unknown (yet).
    std::size_t Length() const;

    std::vector<std::uint8_t> request_;
    bool dropEcho_;
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;  // where the reply begins in bytes_ (behind an echo)
    bool echoDropped_ = false;
};

}  // namespace qz
