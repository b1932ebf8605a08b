/** The sample automations of the Scheduled page. */
export interface SampleJob {
  label: string;
  instruction: string;
  icon: string;
  tag: string;
}

export const SAMPLE_JOBS: readonly SampleJob[] = [
  {
    label: 'Scrape Financial Juice + TradingView ES every 5 mins, give buy/sell/hold signal',
    instruction:
      'Every 5 minutes: 1. Scrape https://www.financialjuice.com for the latest market headlines. ' +
      '2. Scrape https://www.tradingview.com/symbols/CME_MINI-ES1!/ for the ES futures price, change % and technical indicators. ' +
      '3. Combine news sentiment + price action into a single BUY / SELL / HOLD signal with one-line reasoning. ' +
      'Output format: [SIGNAL] ES at [price] ([change%]) — [reasoning]',
    icon: 'zap',
    tag: 'Trading',
  },
  {
    label: 'Check my email every morning at 9am and summarize urgent items',
    instruction: 'Check my email every morning at 9am and summarize urgent items',
    icon: 'clock',
    tag: 'Daily',
  },
  {
    label: 'Scrape competitor prices daily and alert me on changes',
    instruction: 'Every day at 8am: Check competitor pricing pages and compare with our prices. Alert me if any competitor changed their pricing.',
    icon: 'timer',
    tag: 'Monitor',
  },
  {
    label: 'Fill out the form at https://demoqa.com/automation-practice-form with my profile info',
    instruction: 'Fill out the form at https://demoqa.com/automation-practice-form with my profile info',
    icon: 'zap',
    tag: 'One-off',
  },
  {
    label: "Every Friday: Summarize my week's tasks and email the summary to my team",
    instruction: 'Every Friday at 5pm: Summarize all completed tasks this week, create a brief report, and email it to my team',
    icon: 'calendar',
    tag: 'Weekly',
  },
  {
    label: 'Monitor HackerNews top stories every 2 hours and brief me on AI news',
    instruction: 'Every 2 hours: Read HackerNews front page, filter for AI/ML stories, brief me with top 3 most relevant items',
    icon: 'layers',
    tag: 'Monitor',
  },
];
