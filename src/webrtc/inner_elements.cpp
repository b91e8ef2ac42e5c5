// SPDX-License-Identifier: MIT
#include "webrtc/inner_elements.hpp"

namespace vv::webrtc {

using common::Ref;

std::vector<Ref<GstElement>> inner_elements(GstElement* bin, const char* factory) {
    std::vector<Ref<GstElement>> found;
    // Anything that is not a bin has no inner elements, so the list comes back empty.
    if (!GST_IS_BIN(bin)) return found;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    // The loop ends on any result but OK, so a resync after the bin changed returns what was found
    // up to then.
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element); // transfer none
        // Matched by factory name; an element with no factory is passed over.
        if (f && g_str_equal(GST_OBJECT_NAME(f), factory))
            found.push_back(Ref<GstElement>::borrow(element));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

std::vector<Ref<GstPad>> pads_of(GstElement* element, GstPadDirection direction,
                                 const char* prefix) {
    std::vector<Ref<GstPad>> pads;
    // The object lock holds the pad list still while it is walked.
    GST_OBJECT_LOCK(element);
    for (GList* l = element->pads; l; l = l->next) {
        auto* pad = GST_PAD(l->data);
        // The default empty prefix matches every pad name.
        if (GST_PAD_DIRECTION(pad) == direction && g_str_has_prefix(GST_OBJECT_NAME(pad), prefix))
            pads.push_back(Ref<GstPad>::borrow(pad));
    }
    GST_OBJECT_UNLOCK(element);
    return pads;
}

} // namespace vv::webrtc
