/*
 * Makes several protocol modules look like one to the swarm by folding over tuples of members at
 * compile time. A member's position is its identity throughout: it is the variant index of events
 * and messages, and it is stored with each pending stream request. On the way out, poll() tags
 * what a member yields with its position; on the way back, the position picks the one member to
 * call. ComposedBehaviour builds a ComposedHandler for each connection that no member refuses,
 * keeping the same member order, so an index means the same member in both classes.
 */
#pragma once
// Composition of protocol modules: a module made of members, in member order, whose handler is the
// members' handlers side by side. Events and handler messages are variants indexed by member.
#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include "netstack/swarm/behaviour.h"

namespace netstack::swarm {

namespace detail {
// Calls f(std::integral_constant<size_t, I>) for the member whose index is `index`.
template <size_t N, class F>
void with_index(size_t index, F&& f) {
  // Turns a runtime index into a compile-time constant, so f can use it as a template argument.
  // With N = 3 and index 1, I = 0 fails, I = 1 calls f and yields true, and the fold stops before
  // 2. An index of N or more, such as that of a valueless variant, calls nothing. The body of f is
  // instantiated for every I, so it must compile for each member.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (f(std::integral_constant<size_t, I>{}), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}
}  // namespace detail

// The members' handlers of one connection, side by side. Inbound streams go to the first member whose
// protocols contain the negotiated one; outbound results go to the member that asked. Worker thread.
template <class... Hs>
class ComposedHandler final
    : public ConnectionHandler<std::variant<typename Hs::InEvent...>, std::variant<typename Hs::OutEvent...>> {
 public:
  using In = std::variant<typename Hs::InEvent...>;
  using Out = std::variant<typename Hs::OutEvent...>;
  static constexpr size_t MEMBERS = sizeof...(Hs);

  explicit ComposedHandler(std::unique_ptr<Hs>... members) : members_(std::move(members)...) {}

  template <size_t I>
  auto& member() { return *std::get<I>(members_); }

  void start(const HandlerContext& context) override {
    // Every member gets the same context and so the same wake callback; a wake does not say who
    // asked, and the next poll() goes through the members from the first.
    std::apply([&](auto&... member) { (member->start(context), ...); }, members_);
  }

  std::vector<std::string> inbound_protocols() const override {
    std::vector<std::string> all;
    std::apply([&](const auto&... member) {
      (
          [&] {
            // A protocol that two members share is listed once, at its first position: {"/a",
            // "/b"} and {"/b", "/c"} give "/a", "/b", "/c".
            for (auto& protocol : member->inbound_protocols())
              if (std::find(all.begin(), all.end(), protocol) == all.end()) all.push_back(protocol);
          }(),
          ...);
    }, members_);
    return all;
  }

  void on_inbound_stream(std::unique_ptr<NegotiatedStream> stream) override {
    bool delivered = false;
    std::apply([&](auto&... member) {
      (
          [&] {
            // The comma fold cannot stop early, so this flag skips the remaining members. It must
            // be tested before stream is used again, because delivery has moved the pointer out
            // and left it null.
            if (delivered) return;
            auto protocols = member->inbound_protocols();
            // The lists are asked for again with each stream. If no member lists the protocol, the
            // stream is destroyed when this method returns.
            if (std::find(protocols.begin(), protocols.end(), stream->protocol()) == protocols.end()) return;
            delivered = true;
            member->on_inbound_stream(std::move(stream));
          }(),
          ...);
    }, members_);
  }

  void on_outbound_stream(std::unique_ptr<NegotiatedStream> stream, uint64_t info) override {
    // Taking the entry out of the map means a request is answered at most once, and an unknown or
    // already answered info is ignored. The member gets back the info it chose itself, not the
    // number used on the outside.
    auto origin = outbound_.extract(info);
    if (origin.empty()) return;
    detail::with_index<MEMBERS>(origin.mapped().first, [&](auto index) {
      std::get<index()>(members_)->on_outbound_stream(std::move(stream), origin.mapped().second);
    });
  }

  void on_outbound_failure(StreamUpgradeError error, uint64_t info) override {
    // Failure removes the entry just as success does, so outbound_ holds only requests still
    // waiting for a result.
    auto origin = outbound_.extract(info);
    if (origin.empty()) return;
    detail::with_index<MEMBERS>(origin.mapped().first, [&](auto index) {
      std::get<index()>(members_)->on_outbound_failure(error, origin.mapped().second);
    });
  }

  void on_behaviour_event(In event) override {
    detail::with_index<MEMBERS>(event.index(), [&](auto index) {
      // The constant equals event.index(), so std::get cannot meet the wrong alternative here. The
      // event is moved in the one branch that runs.
      std::get<index()>(members_)->on_behaviour_event(std::get<index()>(std::move(event)));
    });
  }

  std::optional<HandlerAction<Out>> poll() override {
    std::optional<HandlerAction<Out>> action;
    // The fold stops at the first member with an action, and each call starts again at member 0.
    // Later members are not even polled while an earlier one has work.
    [&]<size_t... I>(std::index_sequence<I...>) { ((action = poll_member<I>()).has_value() || ...); }(
        std::make_index_sequence<MEMBERS>{});
    return action;
  }

 private:
  template <size_t I>
  std::optional<HandlerAction<Out>> poll_member() {
    auto action = std::get<I>(members_)->poll();
    if (!action) return std::nullopt;
    if (auto* request = std::get_if<OutboundRequest>(&*action)) {
      // Members number their requests independently, so their infos can collide. If members 0 and
      // 1 both ask with info 0, they leave as 0 and 1, and outbound_ holds 0 -> (0, 0) and 1 ->
      // (1, 0). A result for 1 then reaches member 1 as info 0.
      const uint64_t ours = next_info_++;
      outbound_.emplace(ours, std::make_pair(I, request->info));
      request->info = ours;
      return HandlerAction<Out>(std::move(*request));
    }
    auto& output = std::get<1>(*action);
    // Building the variant by index rather than by type keeps members apart even when two of them
    // have the same OutEvent type.
    return HandlerAction<Out>(ToBehaviour<Out>{Out(std::in_place_index<I>, std::move(output.event))});
  }

  std::tuple<std::unique_ptr<Hs>...> members_;
  std::map<uint64_t, std::pair<size_t, uint64_t>> outbound_;  // our request info -> (member, its info)
  uint64_t next_info_ = 0;
};

// Modules composed in member order: notifications reach every member in order, a work step takes the
// first member's action, a refusal by any member refuses the connection. Node thread only.
template <class... Ms>
class ComposedBehaviour
    : public NetworkBehaviour<std::variant<typename Ms::HandlerIn...>, std::variant<typename Ms::HandlerOut...>,
                              std::variant<typename Ms::OutEvent...>> {
 public:
  using In = std::variant<typename Ms::HandlerIn...>;
  using Out = std::variant<typename Ms::HandlerOut...>;
  using Event = std::variant<typename Ms::OutEvent...>;
  using Base = NetworkBehaviour<In, Out, Event>;
  static constexpr size_t MEMBERS = sizeof...(Ms);

  explicit ComposedBehaviour(Ms... members) : members_(std::move(members)...) {}

  template <size_t I>
  auto& get() { return std::get<I>(members_); }
  // Compiles only when M occurs exactly once among the members; with repeated types, use the index
  // form above.
  template <class M>
  M& get() { return std::get<M>(members_); }

  rt::Expected<std::unique_ptr<typename Base::Handler>, ConnectionDenied> handle_established_connection(
      const ConnectionInfo& info) override {
    std::optional<ConnectionDenied> denied;
    // Braced initialisation asks the members in order.
    auto handlers = std::apply([&](auto&... member) {
      return std::tuple<std::unique_ptr<typename Ms::Handler>...>{make_member_handler(member, info, denied)...};
    }, members_);
    // Handlers already made by earlier members are destroyed on this return, so a member may have
    // built a handler for a connection that never comes into use.
    if (denied) return rt::unexpected(std::move(*denied));
    return std::apply([](auto&... handler) -> std::unique_ptr<typename Base::Handler> {
      return std::make_unique<ComposedHandler<typename Ms::Handler...>>(std::move(handler)...);
    }, handlers);
  }

  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override {
    std::vector<Multiaddr> all;
    std::apply([&](auto&... member) {
      (
          [&] {
            // Addresses stay in member order and are not deduplicated, unlike the protocols in
            // ComposedHandler.
            for (auto& address : member.addresses_of_peer(peer)) all.push_back(address);
          }(),
          ...);
    }, members_);
    return all;
  }

  void on_swarm_event(const FromSwarm& event) override {
    std::apply([&](auto&... member) { (member.on_swarm_event(event), ...); }, members_);
  }

  void on_connection_handler_event(const PeerId& peer, ConnectionId connection, Out event) override {
    detail::with_index<MEMBERS>(event.index(), [&](auto index) {
      std::get<index()>(members_).on_connection_handler_event(peer, connection, std::get<index()>(std::move(event)));
    });
  }

  std::optional<BehaviourAction<Event, In>> poll() override {
    std::optional<BehaviourAction<Event, In>> action;
    [&]<size_t... I>(std::index_sequence<I...>) { ((action = poll_member<I>()).has_value() || ...); }(
        std::make_index_sequence<MEMBERS>{});
    return action;
  }

  void set_waker(std::function<void()> wake) override {
    // Passed on as an lvalue so that each member can have its own copy; moving it would leave
    // later members with an empty function.
    std::apply([&](auto&... member) { (member.set_waker(wake), ...); }, members_);
  }

 private:
  // After a refusal the later members are not asked: the connection will not exist for any of them.
  template <class M>
  static std::unique_ptr<typename M::Handler> make_member_handler(M& member, const ConnectionInfo& info,
                                                                  std::optional<ConnectionDenied>& denied) {
    if (denied) return nullptr;
    auto handler = member.handle_established_connection(info);
    if (!handler) {
      // Since later members are skipped, the reason reported is that of the first member to
      // refuse.
      denied = std::move(handler.error());
      return nullptr;
    }
    return std::move(*handler);
  }

  template <size_t I>
  std::optional<BehaviourAction<Event, In>> poll_member() {
    auto action = std::get<I>(members_).poll();
    if (!action) return std::nullopt;
    return std::visit(
        [](auto&& value) -> BehaviourAction<Event, In> {
          using T = std::decay_t<decltype(value)>;
          // These two actions carry no member-specific type, so they pass through unchanged.
          if constexpr (std::is_same_v<T, DialPeer> || std::is_same_v<T, CloseConnection>) {
            return std::move(value);
          } else if constexpr (std::is_same_v<T, NotifyHandler<typename std::tuple_element_t<I, std::tuple<Ms...>>::HandlerIn>>) {
            // The index added here is what ComposedHandler::on_behaviour_event uses to find the
            // handler at the same position. An unset connection stays unset.
            return NotifyHandler<In>{std::move(value.peer), value.connection, In(std::in_place_index<I>, std::move(value.event))};
          } else {
            // Only GenerateEvent remains at this point. An event from member 1 leaves with variant
            // index 1, whatever its type.
            return GenerateEvent<Event>{Event(std::in_place_index<I>, std::move(value.event))};
          }
        },
        std::move(*action));
  }

  // The order of this tuple sets polling priority, notification order and all variant indices, so
  // reordering the members changes behaviour.
  std::tuple<Ms...> members_;
};

}  // namespace netstack::swarm
