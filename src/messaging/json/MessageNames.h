#pragma once

// The names of the system's own bus messages: the requests its modules answer and the replies
// they give. Both ends spell them from here so they cannot drift apart. (The outside parties'
// names, and the simulators that play those parties, keep their own spelling.)
namespace Messaging::MessageName {

// The sequencer: show requests from the runner, and its queries.
inline constexpr char16_t kShow[] = u"zel.message.show";
inline constexpr char16_t kShowQueued[] = u"zel.message.show.queued";
inline constexpr char16_t kQueryUserEnvironment[] = u"zel.query.user.environment";
inline constexpr char16_t kQueryUserEnvironmentDone[] = u"zel.query.user.environment.done";
inline constexpr char16_t kQuerySequencerState[] = u"zel.query.sequencer.state";
inline constexpr char16_t kSequencerStateIdle[] = u"zel.sequencer.state.idle";
inline constexpr char16_t kSequencerStateBusy[] = u"zel.sequencer.state.busy";
inline constexpr char16_t kSequencerUnload[] = u"zel.sequencer.unload";
inline constexpr char16_t kContentAcknowledgment[] = u"zel.message.content.acknowledgment";

// The vault: digests of new vault files, viewers' queries and the platform's requests.
inline constexpr char16_t kDigestAvailable[] = u"zel.message.digest.available";
inline constexpr char16_t kDigestReply[] = u"zel.message.digest";
inline constexpr char16_t kQueryCache[] = u"zel.message.query.cache";
inline constexpr char16_t kCacheReply[] = u"zel.message.cache";
inline constexpr char16_t kGetContent[] = u"zel.message.get.content";
inline constexpr char16_t kContentReply[] = u"zel.message.content";
inline constexpr char16_t kCheckCacheIntegrity[] = u"Messaging.Check.Cache.Integrity";
inline constexpr char16_t kGetAbout[] = u"zel.sdk.get.about";
inline constexpr char16_t kAboutReply[] = u"zel.sdk.about";
inline constexpr char16_t kGetCategoryStatus[] = u"zel.category.get.status";
inline constexpr char16_t kCategoryStatusReply[] = u"zel.category.status";
inline constexpr char16_t kGetLive[] = u"zel.message.get.live";
inline constexpr char16_t kLiveReply[] = u"zel.message.live";

// The state publisher's one message, which the retrieval module and its check tool wait for.
inline constexpr char16_t kUserEnvironmentCheckDone[] = u"LoggedInUserEnvironmentCheck.Done";

}  // namespace Messaging::MessageName
