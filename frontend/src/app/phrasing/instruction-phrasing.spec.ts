import { cleanInstruction, detectTrigger, hasSchedule, matchSkill, parseSchedule, shortJobName, splitGatherAndSynthesis, splitSteps } from './instruction-phrasing';

describe('instruction phrasing', () => {
  it.each([
    ['check my email and summarize it', 'email_triage'], // first table entry wins over a later keyword
    ['Please SUMMARIZE this PDF', 'doc_summarizer'],
    ['send a digest to the team', 'email_composer'],
    ['fill out the form for my visa', 'form_filler'],
    ['open application Spotify', 'app_launcher'],
    ['book a flight', null],
  ])('matchSkill(%j) is %s', (text, id) => {
    expect(matchSkill(text)?.id ?? null).toBe(id);
  });

  it.each([
    ['check stocks every 90 minutes', '0 9 * * *', 'Daily at 9 AM'],
    ['ping every 1 hour', '0 */1 * * *', 'Every 1 hour'],
    ['ping every 1 minute', '*/1 * * * *', 'Every 1 minute'],
    ['ping every 15 mins', '*/15 * * * *', 'Every 15 minutes'],
    ['refresh every 30 hours', '0 9 * * *', 'Daily at 9 AM'],
    ['remind me at 12am', '0 0 * * *', 'Daily at 12 AM'],
    ['remind me at 12pm', '0 12 * * *', 'Daily at 12 PM'],
    ['remind me at 25:00 every day', '0 9 * * *', 'Daily at 9 AM'],
    ['remind me at 13pm every day', '0 9 * * *', 'Daily at 9 AM'],
    ['every day at 17:45', '45 17 * * *', 'Daily at 5:45 PM'],
    ["every day at 6 o'clock", '0 6 * * *', 'Daily at 6 AM'],
    ['look at 3 files every day', '0 9 * * *', 'Daily at 9 AM'],
    ['sir knight, every day', '0 9 * * *', 'Daily at 9 AM'],
    ['every night at 11:15 pm', '15 23 * * *', 'Daily at 11:15 PM'],
    ['every friday evening', '0 18 * * 5', 'Every Friday at 6 PM'],
    ['weekends at 10:30', '30 10 * * 0,6', 'Weekends at 10:30 AM'],
    ['report on mondays at 2:30 pm', '30 14 * * 1', 'Every Monday at 2:30 PM'],
    ['standup notes monday through friday', '0 9 * * 1-5', 'Weekdays at 9 AM'],
    ['chat 5 with the bot', '0 9 * * *', 'Daily at 9 AM'],
    ['tidy up my downloads', '0 9 * * *', 'Daily at 9 AM'],
    ['post twice daily', '0 9,17 * * *', 'Twice daily (9 AM & 5 PM)'],
    ['back up hourly at 3pm', '0 * * * *', 'Every hour'],
  ])('parseSchedule(%j) is %s, %s', (text, cron, label) => {
    expect(parseSchedule(text)).toEqual({ cron, label });
  });

  it.each([
    ['Please check my email every morning at 9am.', 'check my email'],
    ['every day', 'every day'],
    ['When webhook fires, send a summary to Slack', 'send a summary to Slack'],
    ['can you pull sales numbers every 2 hours , daily', 'pull sales numbers'],
    ['Run backup each weekend mon-fri', 'backup'],
  ])('cleanInstruction(%j) is %j', (text, cleaned) => {
    expect(cleanInstruction(text)).toBe(cleaned);
  });

  it.each([
    ['Check my email and summarize urgent items', 'Check my email and summarize urgent items'],
    ['check my inbox and summarise it', 'Check my inbox and summarise it'],
    ['Open gmail, check calendar, read news', 'Open gmail, check calendar, read news'],
    ['Fetch AAPL price. Then tell me if I should buy', 'Fetch AAPL price'],
    ['Scrape the headlines, then give me a signal', 'Scrape the headlines'],
    ['Read the quarterly financial statements of every company in my portfolio', 'Read the quarterly financial statements of…'],
  ])('shortJobName(%j) is %j', (text, name) => {
    const result = shortJobName(text);
    expect(result).toBe(name);
    expect(result.length).toBeLessThanOrEqual(45);
    expect(result).not.toContain(' + ');
  });

  it.each([
    ['Read the news then summarize it', ['Read the news', 'summarize it']],
    ['Run then', ['Run then']],
    ['open mail -> draft reply >> send it', ['open mail', 'draft reply', 'send it']],
    ['Collect invoices, and then file them afterwards', ['Collect invoices,', 'file them']],
  ])('splitSteps(%j)', (text, steps) => {
    expect(splitSteps(text)).toEqual(steps);
  });

  it('splits gathering from synthesis into blocked tasks', () => {
    const templates = splitGatherAndSynthesis('Check A, check B, then give me a summary');
    expect(templates).toEqual([
      { ref: 'DATA_0', instruction: 'Check A', blocked_by: [] },
      { ref: 'DATA_1', instruction: 'check B', blocked_by: [] },
      {
        ref: 'SYNTHESIS',
        blocked_by: ['DATA_0', 'DATA_1'],
        instruction: 'Check A: $DATA_0.result\ncheck B: $DATA_1.result\n\nthen give me a summary',
      },
    ]);
  });

  it.each([
    ['Check the weather', 'no synthesis cue'],
    ['Read it, then give me a summary', 'split point within the first 10 characters'],
  ])('splitGatherAndSynthesis(%j) is none (%s)', (text) => {
    expect(splitGatherAndSynthesis(text)).toBeNull();
  });

  it('cuts a long source in the synthesis instruction to 70 characters', () => {
    const source = 'Look through all announcements posted on the company intranet this week about the merger plans';
    const templates = splitGatherAndSynthesis(`${source}. Based on that, tell me what changes`)!;
    expect(templates.map((t) => t.ref)).toEqual(['DATA_0', 'SYNTHESIS']);
    expect(templates[0].instruction).toBe(source);
    expect(templates[1].instruction.split('\n')[0]).toBe(`${source.slice(0, 70)}...: $DATA_0.result`);
    expect(templates[1].instruction.endsWith('\n\nBased on that, tell me what changes')).toBe(true);
  });

  it.each([
    ['Send me everything', { type: 'manual', label: 'Manual' }],
    ['Post to Slack when triggered by CI', { type: 'webhook', label: 'Webhook' }],
    ['Water the plants tonight', { type: 'manual', label: 'Manual' }],
    ['Water the plants every night', { type: 'cron', cron: '0 22 * * *', label: 'Daily at 10 PM' }],
    ['Call mom at 6pm', { type: 'cron', cron: '0 18 * * *', label: 'Daily at 6 PM' }],
    ['Ping the server every minute', { type: 'cron', cron: '* * * * *', label: 'Every minute' }],
    ['Summarize this file', { type: 'manual', label: 'Manual' }],
  ])('detectTrigger(%j)', (text, trigger) => {
    expect(detectTrigger(text)).toEqual(trigger);
  });

  it.each([
    // No schedule: the words only look like one.
    ['Echo hello through the everything server', false],
    ['Tell everyone the news', false],
    ['Read every file in the folder', false],
    ['Draw a knight on a horse', false],
    ['Look at 3 files and tell me which is newest', false],
    ['Meet at 25:00', false],
    ['Book a table for tonight', false],
    ['Everyday carry checklist', false],
    // Schedules.
    ['every minute', true],
    ['Every 5 minutes: scrape the headlines', true],
    ['each hour', true],
    ['every other day', true],
    ['Check my email every morning at 9am', true],
    ['Summarize the news in the evenings', true],
    ['Back up on Fridays', true],
    ['Remind me at 2:30 pm', true],
    ['Remind me at 17:45', true],
    ['Post hourly', true],
    ['Standup notes mon-fri', true],
  ])('hasSchedule(%j) is %s', (text, scheduled) => {
    expect(hasSchedule(text)).toBe(scheduled);
  });
});
