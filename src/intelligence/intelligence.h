#pragma once
// What the control panel and other callers use of the personalised feed: the profile, the
// registry, the onboarding, the signal scoring, the feed builder and the feedback engine.
#include "intelligence/feed_builder.h"
#include "intelligence/feedback_engine.h"
#include "intelligence/intelligence_profile.h"
#include "intelligence/onboarding.h"
#include "intelligence/signal_registry.h"
#include "intelligence/trend_integration.h"
