// SPDX-License-Identifier: MIT
#include "webrtc/consent_freshness.hpp"

#include <cstring>

namespace vv::webrtc {

common::Ref<GObject> nice_agent_of(GstElement* webrtcbin) {
    GObject* ice_raw = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice_raw, nullptr);
    auto ice = common::Ref<GObject>::adopt(ice_raw); // g_object_get is (transfer full)
    if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) return {};
    GObject* agent_raw = nullptr;
    g_object_get(ice.get(), "agent", &agent_raw, nullptr);
    return common::Ref<GObject>::adopt(agent_raw);
}

bool set_consent_freshness(GstElement* webrtcbin, bool on) {
    auto agent = nice_agent_of(webrtcbin);
    if (!agent) return false;
    GParamSpec* pspec =
        g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "consent-freshness");
    if (!pspec || !(pspec->flags & G_PARAM_WRITABLE) || pspec->value_type != G_TYPE_BOOLEAN)
        return false;
    if (!(pspec->flags & G_PARAM_CONSTRUCT_ONLY)) {
        g_object_set(agent.get(), "consent-freshness", on ? TRUE : FALSE, nullptr);
        return true;
    }
    // libnice declares the setting construct-only, yet keeps it as a plain flag that every
    // keep-alive round of the path reads again (0.1.19 to 0.1.22 alike); only GObject's guard
    // stands in the way, so its own setter is called, which takes the agent's lock. Only for
    // libnice's agent, whose setter is known to do just that.
    if (std::strcmp(g_type_name(pspec->owner_type), "NiceAgent") != 0) return false;
    auto* owner = static_cast<GObjectClass*>(g_type_class_peek(pspec->owner_type));
    if (!owner || !owner->set_property) return false;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_BOOLEAN);
    g_value_set_boolean(&value, on ? TRUE : FALSE);
    owner->set_property(agent.get(), pspec->param_id, &value, pspec);
    g_value_unset(&value);
    return true;
}

} // namespace vv::webrtc
