// random.h - the server's random numbers.
//
// Every byte that protects something (login challenges, the server random Rs,
// packet and key IVs) comes from the kernel's CSPRNG through rand_fill and
// rand_fill_16: no earlier output predicts a later one, and two servers
// started in the same second draw different words.
//
// rand_get is the cheap generator for names that only have to be distinct
// (temporary files): TT800, a twisted generalized feedback shift register of
// 25 words, seeded from the kernel at start-up and serialised by one mutex.
// Its words are linear in its state, so it never feeds a secret.
#pragma once

#include <cstddef>
#include <cstdint>

void static_randinit();                 // seed the name generator from the kernel
void rand_init(uint32_t seed);          // reseed the name generator (repeatable)
uint32_t rand_get();                    // one word of the name generator
void rand_fill(unsigned char* out);     // 20 secret bytes
void rand_fill_16(unsigned char* out);  // 16 secret bytes
// `n` secret bytes from the kernel; never returns without them.
void rand_secure(unsigned char* out, size_t n);
