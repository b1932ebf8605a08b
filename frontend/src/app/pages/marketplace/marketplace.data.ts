import type { Listing } from './marketplace-logic';

export type Section = 'browse' | 'my-purchases' | 'request-skill' | 'sell-skill' | 'my-skills' | 'profile' | 'earnings';

export const SECTION_PATHS: Readonly<Record<Section, string>> = {
  browse: '/kelo-marketplace',
  'my-purchases': '/kelo-marketplace/purchases',
  'request-skill': '/kelo-marketplace/requests',
  'sell-skill': '/kelo-marketplace/sell',
  'my-skills': '/kelo-marketplace/my-skills',
  profile: '/kelo-marketplace/profile',
  earnings: '/kelo-marketplace/earnings',
};

export const CATEGORIES: readonly { id: string; label: string }[] = [
  { id: '', label: 'All Categories' },
  { id: 'productivity', label: 'Productivity' },
  { id: 'communication', label: 'Communication' },
  { id: 'research', label: 'Research' },
  { id: 'documents', label: 'Documents' },
  { id: 'finance', label: 'Finance' },
  { id: 'developer', label: 'Developer' },
  { id: 'social', label: 'Social' },
  { id: 'writing', label: 'Writing' },
  { id: 'scheduling', label: 'Scheduling' },
  { id: 'automation', label: 'Automation' },
  { id: 'learning', label: 'Learning' },
  { id: 'home', label: 'Health & Life' },
  { id: 'smarthome', label: 'Smart Home' },
];

export const SORTS: readonly { id: string; label: string }[] = [
  { id: 'popular', label: 'Most Popular' },
  { id: 'newest', label: 'Newest' },
  { id: 'rating', label: 'Top Rated' },
  { id: 'price_low', label: 'Price: Low to High' },
  { id: 'price_high', label: 'Price: High to Low' },
];

const featured = (
  id: string,
  name: string,
  icon: string,
  rating: number,
  ratingCount: number,
  downloads: number,
  tags: string[],
  tools: string[],
  worksWith: string,
  description: string,
): Listing => ({
  listing_id: `featured_${id}`,
  name,
  description,
  author_name: 'Kelo Smart Home',
  category: 'smarthome',
  icon,
  price_cents: 0,
  rating,
  rating_count: ratingCount,
  download_count: downloads,
  tags,
  version: '1.0.0',
  tools,
  works_with: [worksWith],
  support_tier: 'community',
});

export const FEATURED: readonly Listing[] = [
  featured('home_assistant', 'Home Assistant', 'home', 4.8, 342, 7200, ['home-assistant', 'smart-home', 'iot', 'automation'], ['ha.turn_on', 'ha.turn_off', 'ha.set_state', 'ha.get_state'], 'home-assistant', 'Control all your smart home devices through Home Assistant — lights, locks, climate, cameras, and more.'),
  featured('tesla_control', 'Tesla Control', 'car', 4.7, 256, 5400, ['tesla', 'ev', 'vehicle', 'car'], ['tesla.wake', 'tesla.lock', 'tesla.climate', 'tesla.charge'], 'tesla-account', 'Monitor and control your Tesla vehicle — battery, climate, locks, and charging.'),
  featured('alexa_control', 'Alexa Control', 'mic', 4.5, 189, 4100, ['alexa', 'echo', 'amazon', 'voice'], ['alexa.speak', 'alexa.announce', 'alexa.routine'], 'amazon-alexa', 'Send commands, announcements, and questions to your Amazon Echo devices.'),
  featured('google_nest', 'Google Nest', 'thermometer', 4.6, 198, 4500, ['nest', 'google', 'thermostat', 'camera'], ['nest.set_temp', 'nest.get_status', 'nest.camera_snapshot'], 'google-nest', 'Control Nest thermostats, cameras, and speakers via Google Smart Device Management.'),
  featured('smart_lights', 'Smart Lights', 'lightbulb', 4.9, 412, 9800, ['lights', 'smart-home', 'brightness', 'color'], ['lights.on', 'lights.off', 'lights.brightness', 'lights.color'], 'home-assistant', 'Control your smart lights — on/off, brightness, and colors via Home Assistant.'),
  featured('security_cameras', 'Security Cameras', 'camera', 4.7, 167, 3800, ['cameras', 'security', 'surveillance', 'motion'], ['camera.snapshot', 'camera.record', 'camera.motion_status'], 'home-assistant', 'Monitor security cameras, view snapshots, and manage recording via Home Assistant.'),
  featured('energy_monitor', 'Energy Monitor', 'zap', 4.6, 145, 3200, ['energy', 'power', 'electricity', 'monitoring'], ['energy.get_usage', 'energy.get_cost', 'energy.history'], 'home-assistant', 'Track energy usage, power consumption, and estimated costs via Home Assistant.'),
  featured('robot_vacuum', 'Robot Vacuum', 'disc', 4.8, 234, 5600, ['vacuum', 'robot', 'cleaning', 'roomba'], ['vacuum.start', 'vacuum.stop', 'vacuum.dock', 'vacuum.locate'], 'home-assistant', 'Control your robot vacuum — start, stop, dock, and locate via Home Assistant.'),
];

export const STAFF_PICKS: readonly { name: string; icon: string; description: string; skills: string[] }[] = [
  { name: 'Morning Routine', icon: 'sunrise', description: 'Start your day right — check email, weather, and calendar in one command.', skills: ['Smart Lights', 'Google Nest', 'Energy Monitor'] },
  { name: 'Smart Home Starter', icon: 'home', description: 'Essential smart home skills to get started with home automation.', skills: ['Home Assistant', 'Smart Lights', 'Security Cameras', 'Robot Vacuum'] },
  { name: 'Voice Control', icon: 'mic', description: 'Control your devices with voice assistants — Alexa, Google, and more.', skills: ['Alexa Control', 'Google Nest'] },
];

export const CONNECTION_LABELS: Readonly<Record<string, string>> = {
  'home-assistant': 'Home Assistant',
  'tesla-account': 'Tesla Account',
  'amazon-alexa': 'Amazon Alexa',
  'google-nest': 'Google Nest',
  'google-drive': 'Google Drive',
  github: 'GitHub',
  slack: 'Slack',
  notion: 'Notion',
  gmail: 'Gmail',
};

export const BOUNTY_ACTION_TEXTS: Readonly<Record<string, string>> = {
  bounty_claim: 'Bounty claimed! Get to work.',
  bounty_submit: 'Work submitted! Awaiting buyer review.',
  bounty_approve: 'Approved! Payment released to developer.',
  bounty_reject: 'Revision requested.',
  bounty_dispute: 'Dispute opened.',
  bounty_cancel: 'Bounty cancelled.',
};

export const TIMELINES = ['Less than 1 week', '1-2 weeks', '2-4 weeks', '1-2 months', '3+ months'];
