// The six URL-request callbacks that SendRaw gives the engine. Each checks
// its pointer arguments first: a null where an object is required is a
// broken engine contract and ends the process (Abort).
#pragma once

#include "platform/halvane/halvane.h"

namespace kivo_net::engine::urlrequest {

void OnRedirectReceived(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                        Cronet_UrlResponseInfoPtr info, Cronet_String new_location);
void OnResponseStarted(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                       Cronet_UrlResponseInfoPtr info);
void OnReadCompleted(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                     Cronet_UrlResponseInfoPtr info, Cronet_BufferPtr buffer, uint64_t bytes_read);
void OnSucceeded(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr info);
void OnFailed(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr info,
              Cronet_ErrorPtr error);
void OnCanceled(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr info);

}  // namespace kivo_net::engine::urlrequest
