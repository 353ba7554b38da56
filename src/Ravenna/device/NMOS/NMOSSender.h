#pragma once
// One IS-04 sender per session source, controlled over IS-05 as a single sender.
//
// The active parameters follow the source as the device publishes it (label, "enabled",
// the first stream's "address" and "address_sec"), never a PATCH: an accepted PATCH is
// activated by one configuration message to the source (at once, or at its scheduled
// time), and the device's publication of the changed source then moves the active side.
// Only the activation's mode, times and receiver id are set by the activation itself.
//
// No lock here: every call comes with the node's mutex held, except that the configuration
// message of a PATCH must reach the device without it (see StagePatch).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSTime.h"

namespace device {
namespace NMOS {

// Leg i belongs to the node's interface i; the source stream's "address" is the primary
// leg, "address_sec" the secondary.
enum RedundancyLegs : unsigned {
    PrimaryLeg = 0,
    SecondaryLeg = 1,
};

// One leg. Ports are texts: "auto" or a decimal port.
struct NMOSSenderTransportParams {
    std::string source_ip = "auto";
    std::string destination_ip = "auto";
    std::string source_port = "auto";
    std::string destination_port = "auto";
    bool rtp_enabled = false;
};

// One IS-05 parameter set, its activation included. An empty text means "not set".
struct NMOSSenderConnectionData : StagedActivation {
    std::string receiver_id;
    bool master_enable = false;
    std::array<NMOSSenderTransportParams, 2> transport_params;
};

class NMOSSender : public NMOSBaseResource {
public:
    static const std::string m_sType;  // "sender"

    // Writes one IS-05 sub-resource into a value and gives its result.
    typedef std::function<ConnectionResponse(rapidjson::PoolValue&, rapidjson::PoolAllocator&)> SubQueryHandler;
    struct SubQuery {
        const char* name;  // "constraints/", "staged/", "active/", "transportfile/"
        SubQueryHandler handler;
    };
    // Fills the "value" of a configuration message to the source.
    typedef std::function<void(rapidjson::PoolValue&, rapidjson::PoolAllocator&)> MessageWriter;

    // id: the compact JSON text of the source's "id".
    NMOSSender(const NMOSHostInformation& host_information, const std::string& id);
    ~NMOSSender() override;

    // Stores the NMOS id of the flow of session id.
    void SetFlowId(const std::string& id);
    const std::string& GetFlowId() const { return m_sFlowId; }
    const std::string& GetManifestHref() const { return m_sManifestHref; }
    const NMOSSenderConnectionData& GetStagedData() const { return m_Staged; }
    const NMOSSenderConnectionData& GetActiveData() const { return m_Active; }
    // The receiver id to keep with the saved configuration: the active one, or the staged
    // one while an immediate activation's message is with the device (which saves it).
    const std::string& KeptReceiverId() const {
        return m_Staged.mode == "activate_immediate" ? m_Staged.receiver_id : m_Active.receiver_id;
    }
    // The receiver id kept with the saved configuration, back as active and staged.
    void RestoreConnection(const std::string& receiver_id) {
        m_Active.receiver_id = receiver_id;
        m_Staged.receiver_id = receiver_id;
    }

    // Takes a stream address text ("a.b.c.d" or "a.b.c.d:port") into leg of data; true when
    // data changed. A new destination address renews the data's activation time.
    bool UpdateConnectionData(unsigned leg, const std::string& address, NMOSSenderConnectionData& data);

    // The sub-resources.
    ConnectionResponse GetConstraints(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const;
    ConnectionResponse GetStaged(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const;
    ConnectionResponse GetActive(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const;
    // {"location": manifest href} and a redirect.
    ConnectionResponse GetTransportfile(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const;

    // The IS-05 parameter document of data: legs 0 and 1 at most, and no more than the
    // node has interfaces.
    void GetConnectionData(const NMOSSenderConnectionData& data, rapidjson::PoolValue& value,
                           rapidjson::PoolAllocator& allocator) const;
    // Takes one checked element of a PATCH's "transport_params" into staged leg.
    void ParseTransportParams(const rapidjson::PoolValue& element, unsigned leg);
    // Clears the staged activation: mode, requested and activation time.
    void ResetStagedConnectionData();

    // The configuration message to this sender's source, its "value" filled by writer.
    std::unique_ptr<rapidjson::PoolDocument> ConfigurationMessage(const MessageWriter& writer) const;
    // Sends that message to the device on this thread.
    void Configure(bridge_callback& callback, const MessageWriter& writer) const;

    // A PATCH in steps, so that its configuration message can reach the device without
    // the node's mutex (the device publishes back into the node under its own mutex):
    // - StagePatch, under the node's mutex, checks the whole body (the staged schema's
    //   shape and this sender's constraints) before it stages anything: a refused body is
    //   answered 3 with why, unchanged; while an activation is pending anything but a
    //   cancellation is answered ConnectionLocked, unchanged. {} is answered 0 at once.
    //   An accepted body is staged; without an activation, with a scheduled one or a
    //   cancellation it is answered at once; one to activate now leaves the message to
    //   send (none when nothing was staged since the last activation), unanswered.
    // - The caller sends the message (bridge_configure). An exception from the device
    //   ends the PATCH there: nothing is activated.
    // - ActivatePatch, under the node's mutex again, activates and answers.
    // A result of 0 takes the change rule (MarkChanged) once the PATCH is answered.
    typedef StagedPatchOf<std::unique_ptr<rapidjson::PoolDocument>> StagedPatch;
    StagedPatch StagePatch(const rapidjson::PoolValue& body, rapidjson::PoolValue& response,
                           rapidjson::PoolAllocator& allocator);
    void ActivatePatch(rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator);
    // The device refused the message: nothing of the PATCH stays staged.
    void UndoStaging();

    // A scheduled activation that fell due: the message to send, then ActivateScheduled
    // or, when the device refused it, AbandonScheduled.
    // None when nothing for the device was staged (a receiver id only).
    std::unique_ptr<rapidjson::PoolDocument> ScheduledMessage() const {
        return m_bEnableStaged || m_nLegsStaged ? ActivationMessage() : nullptr;
    }
    void ActivateScheduled();
    void AbandonScheduled();
    bool HasPendingActivation() const { return m_bPending; }
    // The destination (address and port text) the activation of what is staged sends leg
    // to; false when it leaves that leg's destination as it is.
    bool StagedDestination(unsigned leg, std::string& ip, std::string& port) const;
    // The device's outcome of an activation: ExpectOutcome forgets the source's state code
    // before the message goes; the source's publications then bring the new one.
    // OutcomePending: the code says the source is still setting its stream up.
    void ExpectOutcome() { m_nStateCode = no_state_code; }
    int GetStateCode() const { return m_nStateCode; }
    bool OutcomePending() const;
    // The message that puts back what an activation's message changes, as the source had
    // it (made before that message goes); none when the source's values are not known.
    std::unique_ptr<rapidjson::PoolDocument> UndoMessage() const;
    // After an undone activation: active as it was before it.
    void RestoreActive(const NMOSSenderConnectionData& before) { m_Active = before; }
    // Whole source documents taken so far.
    std::uint64_t GetSourceUpdates() const { return m_nSourceUpdates; }
    // Whether the source as last published holds the "enabled" and destinations that message
    // (a configuration message of this sender's) gives it. False once another face changed
    // them since: the source's state is then that face's outcome, not the message's.
    bool SourceHolds(const rapidjson::PoolValue& message) const;
    // Enabled and its stream set up (a source in a failure state sends nothing).
    bool IsSending() const { return m_Active.master_enable && m_bStreaming; }
    // The active primary destination is a multicast group.
    bool IsMulticast() const;

protected:
    using NMOSBaseResource::DoUpdate;
    bool DoUpdate(const rapidjson::PoolValue& source) override;
    // The three PATCH steps in a row, the message sent through callback.
    ConnectionResponse DoPatch(const rapidjson::PoolValue& body, bridge_callback& callback,
                               rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) override;
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    ConnectionResponse DoGetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                       const std::string& sub) const override;
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    const std::string& DoGetType() const override { return m_sType; }
    // Withheld with its flow while the source carries no channel: its flow_id would name
    // a flow nobody serves.
    bool DoIsAvailable() const override { return m_bHasChannels; }

private:
    // The staged document into response, then the staged activation cleared.
    void Answer(rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator);
    // The whole body against the schema and the constraints; false with why.
    bool CheckPatch(const rapidjson::PoolValue& body, std::string& why, ActivationRequest& activation) const;
    // The message that activates what was staged since the last activation.
    std::unique_ptr<rapidjson::PoolDocument> ActivationMessage() const;
    void Activate();
    // Staged takes active's enable and legs while nothing is staged or pending, so that an
    // activation of what staged shows does what the device does.
    void MirrorActive();

    std::string m_sFlowId;
    std::string m_sManifestHref;
    std::vector<SubQuery> m_SubQueries;
    NMOSSenderConnectionData m_Staged;
    NMOSSenderConnectionData m_Active;
    // Staged since the last activation: a "master_enable", and the legs a PATCH named.
    bool m_bEnableStaged = false;
    unsigned m_nLegsStaged = 0;
    bool m_bPending = false;  // a scheduled activation waits (the node holds its timer)
    // The staged side before the PATCH being applied (UndoStaging puts it back).
    NMOSSenderConnectionData m_StagedBefore;
    bool m_bEnableStagedBefore = false;
    unsigned m_nLegsStagedBefore = 0;
    bool m_bPendingBefore = false;
    bool m_bHasChannels = false;
    bool m_bStreaming = true;  // the source's state code is not negative
    int m_nStateCode = no_state_code;
    // The source's values its SDP is written from, as last published.
    std::string m_sManifestValues;
    // The source's own values as last published (what UndoMessage writes back).
    bool m_bDeviceKnown = false;
    bool m_bDeviceEnabled = false;
    std::string m_sDeviceAddress[2];
    bool m_bDeviceUserDefined[2] = {false, false};
    std::uint64_t m_nSourceUpdates = 0;
};

}  // namespace NMOS
}  // namespace device
