// What the sound tests judge a recording by: a picture that is black but white for 100 ms every
// `period` seconds, and a 1 kHz beep of 100 ms played through the sound server as the first white
// frame of each flash is presented. A drawing loop asks white() before it draws a frame and calls
// presented() right after handing it to the window system.
#ifndef VORNA_TESTS_FLASH_BEEPS_H
#define VORNA_TESTS_FLASH_BEEPS_H

#include <semaphore.h>

#include <atomic>
#include <thread>
#include <vector>

#include <stdint.h>

class FlashBeeps {
public:
    // `silent` plays nothing; so does a program with no sound server, after one line on stderr.
    FlashBeeps(const char *program, double period, bool silent);
    ~FlashBeeps();
    FlashBeeps(const FlashBeeps &) = delete;
    FlashBeeps &operator=(const FlashBeeps &) = delete;

    // Whether the frame drawn at `now` (CLOCK_MONOTONIC seconds) is white; the first call starts
    // the schedule.
    bool white(double now);
    // Beeps when the frame just presented was the first white one of a flash.
    void presented();

private:
    void play(const char *program);

    double period_;
    double nextFlash_ = -1, flashEnd_ = 0;
    bool begins_ = false;
    std::vector<int16_t> beep_;
    sem_t due_;
    std::atomic<bool> done_{false};
    std::thread player_;
};

// CLOCK_MONOTONIC in seconds.
double monotonicSeconds();

#endif
