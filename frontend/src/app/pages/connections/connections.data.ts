/** Fixed tables of the Connections page. */

export const POPULARITY: readonly string[] = [
  'browser-relay', 'gmail', 'github', 'slack', 'notion', 'figma', 'stripe', 'linear', 'asana', 'airtable',
  'todoist', 'monday', 'zapier', 'atlassian', 'jira', 'confluence', 'supabase', 'vercel', 'cloudflare', 'neon',
  'sentry', 'gitlab', 'hubspot', 'salesforce', 'paypal', 'discord', 'telegram', 'shopify', 'webflow',
];

export const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  communication: 'Communication',
  productivity: 'Productivity',
  development: 'Development',
  finance: 'Finance',
  banking: 'Banking',
  crm: 'CRM',
  ecommerce: 'E-Commerce',
  design: 'Design',
  marketing: 'Marketing',
  media: 'Media',
  social: 'Social',
  storage: 'Storage',
  health: 'Health',
  iot: 'IoT',
  devops: 'DevOps',
  infrastructure: 'Infrastructure',
  automation: 'Automation',
  other: 'Other',
};

export interface BankRow {
  id: string;
  name: string;
  key: string;
}

export const BANKS: readonly BankRow[] = [
  ['teller-chase', 'Chase', 'chase'],
  ['teller-bofa', 'Bank of America', 'bank of america'],
  ['teller-wells-fargo', 'Wells Fargo', 'wells fargo'],
  ['teller-citi', 'Citibank', 'citi'],
  ['teller-capital-one', 'Capital One', 'capital one'],
  ['teller-usbank', 'US Bank', 'us bank'],
  ['teller-td', 'TD Bank', 'td bank'],
  ['teller-pnc', 'PNC', 'pnc'],
  ['teller-truist', 'Truist', 'truist'],
  ['teller-amex', 'American Express', 'american express'],
  ['teller-ally', 'Ally Bank', 'ally'],
  ['teller-discover', 'Discover', 'discover'],
  ['teller-schwab', 'Charles Schwab', 'schwab'],
  ['teller-usaa', 'USAA', 'usaa'],
  ['teller-navy-federal', 'Navy Federal', 'navy federal'],
  ['teller-chime', 'Chime', 'chime'],
  ['teller-regions', 'Regions Bank', 'regions'],
  ['teller-citizens', 'Citizens Bank', 'citizens'],
].map(([id, name, key]) => ({ id, name, key }));

export type BrokerCapability = 'Read' | 'Read + Trade';

export interface BrokerRow {
  id: string;
  name: string;
  capability: BrokerCapability;
  slug: string;
  icon: string;
  description: string;
}

const RT: BrokerCapability = 'Read + Trade';
const R: BrokerCapability = 'Read';

export const BROKERS: readonly BrokerRow[] = (
  [
    ['snaptrade-fidelity', 'Fidelity', R, 'FIDELITY', 'fidelity', 'View Fidelity account holdings, balances, and transaction history via SnapTrade.'],
    ['snaptrade-robinhood', 'Robinhood', R, 'ROBINHOOD', 'robinhood', 'View Robinhood portfolio positions and account balances via SnapTrade.'],
    ['snaptrade-etrade', 'E*TRADE', RT, 'ETRADE', 'etrade', 'View and trade on your E*TRADE account via SnapTrade.'],
    ['snaptrade-ibkr', 'Interactive Brokers', R, 'IBKR', 'interactivebrokers', 'View IBKR account holdings, positions, and balances via SnapTrade.'],
    ['snaptrade-webull', 'Webull', RT, 'WEBULL', 'webull', 'View and trade on your Webull account via SnapTrade.'],
    ['snaptrade-coinbase', 'Coinbase', RT, 'COINBASE', 'coinbase', 'View crypto holdings and trade on Coinbase via SnapTrade.'],
    ['snaptrade-alpaca', 'Alpaca', RT, 'ALPACA', 'alpaca', 'View and trade on Alpaca (live and paper) via SnapTrade.'],
    ['snaptrade-public', 'Public', RT, 'PUBLIC', 'public', 'View and trade on Public via SnapTrade.'],
    ['snaptrade-moomoo', 'Moomoo', RT, 'MOOMOO', 'moomoo', 'View and trade on Moomoo (US and Canada) via SnapTrade.'],
    ['snaptrade-chase', 'Chase', RT, 'CHASE', 'chase', 'View and trade on Chase investment accounts via SnapTrade.'],
    ['snaptrade-empower', 'Empower', R, 'EMPOWER', 'empower', 'View Empower retirement account holdings and balances via SnapTrade.'],
    ['snaptrade-questrade', 'Questrade', RT, 'QUESTRADE', 'questrade', 'View and trade on Questrade (Canada) via SnapTrade.'],
    ['snaptrade-wealthsimple', 'Wealthsimple', RT, 'WEALTHSIMPLE', 'wealthsimple', 'View and trade on Wealthsimple (Canada) via SnapTrade.'],
    ['snaptrade-trading212', 'Trading 212', RT, 'TRADING_212', 'trading212', 'View and trade on Trading 212 (EU/International) via SnapTrade.'],
    ['snaptrade-binance', 'Binance', RT, 'BINANCE', 'binance', 'View crypto holdings and trade on Binance via SnapTrade.'],
    ['snaptrade-kraken', 'Kraken', RT, 'KRAKEN', 'kraken', 'View crypto holdings and trade on Kraken via SnapTrade.'],
  ] as const
).map(([id, name, capability, slug, icon, description]) => ({ id, name, capability, slug, icon, description }));

/** What each provider lets the agent do, shown in its dialog. */
export const USE_CASES: Readonly<Record<string, readonly string[]>> = {
  'google-workspace': ['Draft and send emails', 'Search your inbox', 'Summarize unread messages', 'Create calendar events', 'Read and edit Google Sheets', 'Find files in Google Drive'],
  github: ['Create and review pull requests', 'Search repositories and issues', 'Read and update code files', 'Manage GitHub Actions workflows'],
  slack: ['Send messages to channels', 'Search conversation history', 'Summarize busy channels', 'Post updates to threads'],
  notion: ['Search pages and databases', 'Create and update pages', 'Add rows to databases', 'Summarize workspace notes'],
  linear: ['Create and triage issues', 'Update issue status', 'Search projects and cycles', 'Summarize team progress'],
  stripe: ['Look up customers and payments', 'Review recent charges', 'Create invoices', 'Check subscription status'],
  figma: ['Browse files and projects', 'Read design comments', 'Export frames as images', 'List components in a file'],
  asana: ['Create and assign tasks', 'Track project progress', 'Update task status', 'List tasks due this week'],
  hubspot: ['Look up contacts and companies', 'Log notes on deals', 'Update deal stages', 'Search your CRM records'],
  shopify: ['View recent orders', 'Check product inventory', 'Update product details', 'Look up customer orders'],
  todoist: ['Add tasks to projects', 'List today\u2019s tasks', 'Complete and reschedule tasks', 'Organize tasks by label'],
  discord: ['Send messages to channels', 'Read recent conversations', 'Summarize server activity', 'Post announcements'],
  spotify: ['Search songs and artists', 'Control playback', 'Create playlists', 'See what is playing now'],
  microsoft: ['Read and send Outlook mail', 'Manage calendar events', 'Find files in OneDrive', 'Post in Teams channels'],
  dropbox: ['Search files and folders', 'Upload and download files', 'Share links to files', 'Organize folders'],
  zoom: ['Schedule meetings', 'List upcoming meetings', 'Fetch meeting recordings', 'Share meeting links'],
  linkedin: ['Publish posts', 'Read your profile details', 'Share articles', 'Review post engagement'],
  airtable: ['Search bases and tables', 'Create and update records', 'Summarize table contents', 'Filter records by field'],
  gitlab: ['Create and review merge requests', 'Search projects and issues', 'Check pipeline status', 'Read repository files'],
  bitbucket: ['Review pull requests', 'Search repositories', 'Check pipeline results', 'Read repository files'],
  salesforce: ['Look up accounts and contacts', 'Update opportunities', 'Log activities', 'Run record searches'],
  monday: ['Create items on boards', 'Update item status', 'Track board progress', 'List items due soon'],
  clickup: ['Create and assign tasks', 'Update task status', 'Search spaces and lists', 'Track time on tasks'],
  vercel: ['List deployments', 'Check deployment status', 'Read build logs', 'Manage project domains'],
  netlify: ['List sites and deploys', 'Trigger new deploys', 'Read deploy logs', 'Manage site settings'],
  sentry: ['List recent errors', 'Read issue details and stack traces', 'Resolve and assign issues', 'Track release health'],
  xero: ['View invoices and bills', 'Check account balances', 'Create invoices', 'Reconcile transactions'],
  freshbooks: ['Create and send invoices', 'Track expenses', 'Log billable time', 'Review client balances'],
  mailchimp: ['Manage audience lists', 'Draft email campaigns', 'Review campaign reports', 'Add new subscribers'],
  calendly: ['List upcoming bookings', 'Share scheduling links', 'Check event types', 'Cancel or reschedule events'],
  miro: ['Browse boards', 'Add sticky notes and shapes', 'Read board contents', 'Summarize workshop boards'],
  pipedrive: ['Track deals in your pipeline', 'Update deal stages', 'Log calls and activities', 'Search contacts'],
  intercom: ['Read customer conversations', 'Reply to messages', 'Look up users', 'Tag and assign conversations'],
  paypal: ['Review recent transactions', 'Send invoices', 'Check your balance', 'Look up payment details'],
  pagerduty: ['List open incidents', 'Acknowledge and resolve incidents', 'Check on-call schedules', 'Create new incidents'],
  harvest: ['Log time entries', 'Review timesheets', 'Track project budgets', 'Create invoices from time'],
  basecamp: ['Post messages to projects', 'Create to-dos', 'Read project updates', 'Track to-do progress'],
  twitch: ['Check stream status', 'Read channel details', 'List followed channels', 'Review recent clips'],
  telegram: ['Send messages to chats', 'Read recent messages', 'Post to channels', 'Summarize group chats'],
  strava: ['List recent activities', 'Review training stats', 'Track personal records', 'Summarize weekly mileage'],
  zoho: ['Look up CRM records', 'Update leads and deals', 'Send emails from Zoho Mail', 'Track tasks and projects'],
  klaviyo: ['Manage subscriber lists', 'Review campaign metrics', 'Track customer profiles', 'Draft email flows'],
  unsplash: ['Search free photos', 'Download images', 'Browse collections', 'Find photos by topic'],
  'azure-devops': ['Create and update work items', 'Review pull requests', 'Check pipeline runs', 'Search repositories'],
  digitalocean: ['List droplets and apps', 'Check resource usage', 'Manage domains and DNS', 'Review billing'],
  ynab: ['Review budget categories', 'Track spending', 'Add transactions', 'Check account balances'],
  apollo: ['Search people and companies', 'Enrich contact details', 'Build prospect lists', 'Track email sequences'],
  square: ['View recent payments', 'Check item inventory', 'Look up customers', 'Review daily sales'],
  'browser-relay': ['Control your real browser with sessions intact', 'Automate web tasks in logged-in sites', 'Fill forms and extract data from any page', 'Navigate multi-step flows without re-login'],
  snaptrade: [
    'View portfolio holdings across all connected brokers',
    'Check account balances and cash positions',
    'Track investment positions and P&L',
    'Get transaction history for any account',
    'Connect 25+ brokerages with one integration',
    'Place trades on supported brokers',
  ],
};

/** Web domains for brand logos. */
export const LOGO_DOMAINS: Readonly<Record<string, string>> = {
  'google-workspace': 'google.com', github: 'github.com', slack: 'slack.com', notion: 'notion.so', linear: 'linear.app',
  stripe: 'stripe.com', figma: 'figma.com', asana: 'asana.com', hubspot: 'hubspot.com', shopify: 'shopify.com',
  todoist: 'todoist.com', zapier: 'zapier.com', discord: 'discord.com', spotify: 'spotify.com', microsoft: 'microsoft.com',
  dropbox: 'dropbox.com', zoom: 'zoom.us', linkedin: 'linkedin.com', airtable: 'airtable.com', gitlab: 'gitlab.com',
  bitbucket: 'bitbucket.org', atlassian: 'atlassian.com', strava: 'strava.com', monday: 'monday.com', clickup: 'clickup.com',
  salesforce: 'salesforce.com', vercel: 'vercel.com', netlify: 'netlify.com', sentry: 'sentry.io', supabase: 'supabase.com',
  cloudflare: 'cloudflare.com', neon: 'neon.tech', pagerduty: 'pagerduty.com', digitalocean: 'digitalocean.com', paypal: 'paypal.com',
  square: 'squareup.com', intercom: 'intercom.com', webflow: 'webflow.com', box: 'box.com', xero: 'xero.com',
  freshbooks: 'freshbooks.com', ynab: 'ynab.com', pipedrive: 'pipedrive.com', zoho: 'zoho.com', apollo: 'apollo.io',
  mailchimp: 'mailchimp.com', klaviyo: 'klaviyo.com', miro: 'miro.com', calendly: 'calendly.com', unsplash: 'unsplash.com',
  twitch: 'twitch.tv', harvest: 'getharvest.com', basecamp: 'basecamp.com', 'azure-devops': 'dev.azure.com', whatsapp: 'whatsapp.com',
  fitbit: 'fitbit.com', 'philips-hue': 'philips-hue.com', ebay: 'ebay.com', etsy: 'etsy.com', telegram: 'telegram.org',
  snaptrade: 'snaptrade.com',
  'snaptrade-fidelity': 'fidelity.com', 'snaptrade-robinhood': 'robinhood.com', 'snaptrade-etrade': 'etrade.com',
  'snaptrade-ibkr': 'interactivebrokers.com', 'snaptrade-webull': 'webull.com', 'snaptrade-coinbase': 'coinbase.com',
  'snaptrade-alpaca': 'alpaca.markets', 'snaptrade-public': 'public.com', 'snaptrade-moomoo': 'moomoo.com',
  'snaptrade-chase': 'chase.com', 'snaptrade-empower': 'empower.com', 'snaptrade-questrade': 'questrade.com',
  'snaptrade-wealthsimple': 'wealthsimple.com', 'snaptrade-trading212': 'trading212.com', 'snaptrade-binance': 'binance.com',
  'snaptrade-kraken': 'kraken.com',
  'teller-chase': 'chase.com', 'teller-bofa': 'bankofamerica.com', 'teller-wells-fargo': 'wellsfargo.com', 'teller-citi': 'citi.com',
  'teller-capital-one': 'capitalone.com', 'teller-usbank': 'usbank.com', 'teller-td': 'td.com', 'teller-pnc': 'pnc.com',
  'teller-truist': 'truist.com', 'teller-amex': 'americanexpress.com', 'teller-ally': 'ally.com', 'teller-discover': 'discover.com',
  'teller-schwab': 'schwab.com', 'teller-usaa': 'usaa.com', 'teller-navy-federal': 'navyfederal.org', 'teller-chime': 'chime.com',
  'teller-regions': 'regions.com', 'teller-citizens': 'citizensbank.com',
};

export const DEFAULT_LOGO = 'images/icons/mcp-default.png';
export const RELAY_LOGO = 'images/logo/kelo-icon.png';

export const RELAY_DESCRIPTION =
  'Automate your real browser with your existing sessions, cookies, and logins intact. The extension is bundled with Kelo — no re-login or separate install required.';
export const SNAPTRADE_DESCRIPTION =
  'Connect 25+ investment brokerages (Fidelity, Robinhood, E*TRADE, Coinbase and more) to Kelo. View portfolios, balances, positions, and place trades via a single integration.';
