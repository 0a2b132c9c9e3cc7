// What karvel keeps of aMule's preview setting between its sessions, so
// that a setting karvel turned on is turned off again however the session
// ended: killed outright, or with a set sent that aMule never answered. One
// folder for each aMule (by its channel's address) in the user's state
// folder, holding:
//   guard      held by the one session that reads or changes the others;
//   record     there while karvel has (or may have) turned the setting on:
//              "on" or "maybe" (a set sent, not answered), then who wrote it;
//   session-*  one for each session that counts on the setting, held by it
//              for as long as it runs.
// A session file nobody holds is a session that ended without saying so;
// a record without a live session is one to undo. Only the last session to
// leave turns the setting off. Nothing here speaks to aMule: the channel
// does, holding a Change.
#pragma once

#include "os.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dl {

class PreviewRecords {
  public:
    enum State { none, on, maybe };

    // The records of the aMule reached at address, in folder (the user's
    // state folder when empty), made only once a change is asked for;
    // error() says why there are none.
    PreviewRecords(const std::string &folder, const std::string &address);
    ~PreviewRecords();

    bool usable() const { return !folder_.empty(); }
    const std::string &error() const { return error_; }
    // Whether a record is there, by one look without the guard.
    bool recorded() const;
    // Whether this session counts on the setting (join() was called and not leave()).
    bool joined() const { return mine_ != nullptr; }

    // The guard held, the sessions that ended unsaid swept away: what the
    // records say, and changes to them, while it lives.
    class Change {
      public:
        bool held() const { return guard_ != nullptr; }
        const std::string &error() const { return error_; }
        int others() const { return others_; } // live sessions but this one that count on the setting
        State state() const { return state_; }
        const std::string &by() const { return by_; } // who wrote the record: "ID.START"
        // The record written (through a file renamed into place), or
        // removed for none; false with *error set when that failed.
        bool write(State state, std::string *error);
        // This session counts on the setting from now on / no longer.
        bool join(std::string *error);
        void leave();

      private:
        friend class PreviewRecords;
        PreviewRecords *records_ = nullptr;
        std::unique_ptr<karvel_os::HeldFile> guard_;
        std::string error_;
        int others_ = 0;
        State state_ = none;
        std::string by_;
    };
    // Waits for the guard up to wait, looking at stop between tries (true:
    // give up); a Change not held, with its error, when it was not had.
    Change change(std::chrono::milliseconds wait, const std::function<bool()> &stop);

  private:
    std::string given_; // the folder named; empty: the user's state folder
    std::string folder_;
    std::string error_;
    std::unique_ptr<karvel_os::HeldFile> mine_; // this session's file, while it counts on the setting
    std::string mine_path_;
};

} // namespace dl
