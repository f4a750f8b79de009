/*
 * Keeps games in memory by id and plays them with one shared random generator. PlayOnce finds a
 * game and hands it to its kind's rules, which update it in place. Both public methods hold mu_
 * throughout; the rule methods take no lock and rely on PlayOnce's.
 */
#include "games.h"

#include <array>

namespace games {

std::optional<std::string> GameTable::Create(const std::string& kind) {
  if (kind != "pig" && kind != "highlow") return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // Both kinds share the counter: a first pig and then a highlow get "pig-1" and "highlow-2".
  std::string id = kind + "-" + std::to_string(next_id_++);
  Game g{kind};
  // Drawn now so that the first play has a card to compare with.
  if (kind == "highlow") g.last_card = std::uniform_int_distribution<int>(1, 13)(rng_);
  games_[id] = g;
  return id;
}

std::optional<std::string> GameTable::PlayOnce(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = games_.find(id);
  if (it == games_.end()) return std::nullopt;
  return it->second.kind == "pig" ? PlayPig(it->second) : PlayHighLow(it->second);
}

std::string GameTable::PlayPig(Game& g) {
  std::uniform_int_distribution<int> die(1, 6);
  std::string rolls;
  int turn = 0;
  for (;;) {
    int r = die(rng_);
    rolls += (rolls.empty() ? "" : ",") + std::to_string(r);
    if (r == 1)
      return "rolled " + rolls + ": pig out, turn over with 0 (total " + std::to_string(g.score) +
             ")";
    turn += r;
    // At most 19 plus a 6, so a held turn banks 20 to 25 points.
    if (turn >= 20) break;
  }
  g.score += turn;
  return "rolled " + rolls + ": hold at " + std::to_string(turn) + " (total " +
         std::to_string(g.score) + ")";
}

std::string GameTable::PlayHighLow(Game& g) {
  static constexpr std::array<const char*, 14> kNames = {"",  "A", "2", "3",  "4", "5", "6",
                                                         "7", "8", "9", "10", "J", "Q", "K"};
  int card = std::uniform_int_distribution<int>(1, 13)(rng_);
  const char* how = card > g.last_card   ? "higher than"
                    : card < g.last_card ? "lower than"
                                         : "same as";
  std::string out = std::string("drew ") + kNames[card] + ", " + how + " " + kNames[g.last_card];
  g.last_card = card;
  return out;
}

}  // namespace games
