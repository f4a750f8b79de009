// The games the reference service knows, with real, short rules:
//   pig      one turn of Pig: roll a die until the turn total reaches 20 or a
//            1 comes up, which ends the turn with nothing.
//   highlow  a card is drawn and compared with the previous one.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace games {

class GameTable {
 public:
  explicit GameTable(uint64_t seed) : rng_(seed) {}

  // A new game's id, or nullopt for an unknown kind.
  std::optional<std::string> Create(const std::string& kind);
  // The outcome of playing the game once, or nullopt for an unknown id.
  std::optional<std::string> PlayOnce(const std::string& id);

 private:
  struct Game {
    std::string kind;
    int last_card = 0;  // highlow: the card shown, 0 before the first draw
    int score = 0;      // pig: points banked so far
  };
  std::string PlayPig(Game& g);
  std::string PlayHighLow(Game& g);

  std::mutex mu_;
  std::mt19937_64 rng_;
  int next_id_ = 1;
  std::map<std::string, Game> games_;
};

}  // namespace games
