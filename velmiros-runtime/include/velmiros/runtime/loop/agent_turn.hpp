// The steps of one agent turn, shared by the plain and the streaming turn: the set-up, the head
// of each iteration (which yields the request of the next model call), the model call with its
// retries and fallbacks, and the handling of each answer through to one of the turn's exits.
// Only the model call itself (complete or stream) and the forwarding of events differ between
// the two turns; both drive an AgentTurn the same way:
//
//   AgentTurn turn(inputs);
//   turn.begin();
//   for (;;) {
//     auto request = turn.next_request();           // or the end of the turn
//     auto answer = turn.call_model(request, attempt);  // or the end of the turn
//     if (auto end = turn.take_answer(answer)) return *end;
//   }
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "velmiros/runtime/loop/agent_loop.hpp"
#include "velmiros/runtime/loop/turn_llm_call.hpp"

namespace velmiros::runtime {

class AgentTurn {
 public:
  explicit AgentTurn(AgentLoopInputs& inputs);
  ~AgentTurn();
  AgentTurn(const AgentTurn&) = delete;
  AgentTurn& operator=(const AgentTurn&) = delete;

  // The set-up, once: recall and the system prompt, the planner decision, the compressed user
  // message, the user message stored in the session, the working history and the loop state.
  void begin();

  // The head of the next iteration: the request to send, or the end of the turn (the iteration
  // limit, a stop).
  std::variant<CompletionRequest, AgentLoopOutput> next_request();

  // The model call for `request` with retries and fallbacks; each attempt is made by `attempt`.
  // A failure ends the turn and is returned as its output. The request's system prompt is the
  // turn's own, lent to it by `next_request`: it goes back to the turn when the call returns
  // (and the request holds none after).
  std::expected<CompletionResponse, AgentLoopOutput> call_model(CompletionRequest& request,
                                                                const ModelAttempt& attempt);

  // The answer of the call: nothing when the turn goes on with the next iteration, else the
  // turn's output.
  std::optional<AgentLoopOutput> take_answer(CompletionResponse response);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one course of a turn, whichever way the model is called: both turns are this loop
// over an AgentTurn, with their own attempt.
AgentLoopOutput drive_agent_turn(AgentLoopInputs& inputs, const ModelAttempt& attempt);

}  // namespace velmiros::runtime
