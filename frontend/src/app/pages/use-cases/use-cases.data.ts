/** The template catalogue: fixed, compiled in, nothing loaded or stored. */

export interface UseCase {
  id: string;
  title: string;
  description: string;
  prompt: string;
  icon: string;
  category: string;
  skill_id?: string;
  skill_name?: string;
}

export interface CategoryDef {
  id: string;
  label: string;
  fullLabel: string;
  icon: string;
  color: string;
}

export const CATEGORIES: readonly CategoryDef[] = [
  { id: 'morning', label: 'Morning', fullLabel: 'Morning & Daily Routines', icon: 'sunrise', color: 'amber' },
  { id: 'email', label: 'Email', fullLabel: 'Email & Communication', icon: 'mail', color: 'blue' },
  { id: 'finance', label: 'Finance', fullLabel: 'Finance & Money', icon: 'dollar-sign', color: 'emerald' },
  { id: 'work', label: 'Productivity', fullLabel: 'Work & Productivity', icon: 'briefcase', color: 'violet' },
  { id: 'research', label: 'Research', fullLabel: 'Research & Learning', icon: 'book-open', color: 'cyan' },
  { id: 'health', label: 'Health', fullLabel: 'Health & Wellness', icon: 'heart-pulse', color: 'rose' },
  { id: 'travel', label: 'Travel', fullLabel: 'Travel & Planning', icon: 'plane', color: 'sky' },
  { id: 'shopping', label: 'Shopping', fullLabel: 'Shopping & Deals', icon: 'shopping-cart', color: 'orange' },
  { id: 'writing', label: 'Writing', fullLabel: 'Writing & Content', icon: 'pen-tool', color: 'purple' },
  { id: 'developer', label: 'Developer', fullLabel: 'Developer & Code', icon: 'code', color: 'slate' },
  { id: 'social', label: 'Social', fullLabel: 'Social Media', icon: 'share-2', color: 'pink' },
  { id: 'home', label: 'Home & Family', fullLabel: 'Home & Family', icon: 'home', color: 'teal' },
  { id: 'career', label: 'Career', fullLabel: 'Career & Job Search', icon: 'target', color: 'indigo' },
  { id: 'entertainment', label: 'Entertainment', fullLabel: 'Entertainment & Lifestyle', icon: 'music', color: 'fuchsia' },
  { id: 'integrations', label: 'Integrations', fullLabel: 'Connected Services', icon: 'plug', color: 'lime' },
];

const SKILL_NAMES: Record<string, string> = {
  email_followup: 'Email Follow-Up',
  whatsapp_messenger: 'WhatsApp Messenger',
  eli5: 'ELI5 Explainer',
  medical_records: 'Medical Records Organizer',
  product_description: 'Product Description Writer',
  doc_summarizer: 'Document Summarizer',
  faq_generator: 'FAQ Generator',
  sql_helper: 'SQL Helper',
  doc_writer: 'Documentation Writer',
  linkedin_post: 'LinkedIn Post Writer',
  twitter_thread: 'Twitter Thread Writer',
  cover_letter: 'Cover Letter Writer',
  github_manager: 'GitHub Manager',
  hubspot_manager: 'HubSpot Manager',
};

/** A skill's display name: its words capitalised, save the names that read otherwise. */
export function skillNameOf(skillId: string): string {
  return SKILL_NAMES[skillId] ?? skillId.split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ');
}

/** [title, skill id or null, description, prompt, icon (the category's when omitted)] */
type Row = [string, string | null, string, string, string?];

const ID_PART: Record<string, string> = { developer: 'dev', entertainment: 'ent', integrations: 'int' };

const ROWS: Record<string, Row[]> = {
  morning: [
    ['Morning News Briefing', 'morning_briefing', "Get a summary of today's top news stories relevant to your interests.", 'Give me a quick morning news briefing. Focus on tech, business, and world events. Keep it concise with bullet points.', 'newspaper'],
    ['Daily Weather Check', null, "Get today's weather forecast and outfit suggestions.", "What's the weather like today? Give me the forecast and suggest what I should wear.", 'thermometer'],
    ['Plan My Day', 'calendar_manager', 'Turn your calendar and to-dos into a realistic plan for today.', "Look at my calendar for today and help me plan the day, with time for breaks and my most important task first."],
    ['Daily Affirmations', null, 'Start the day with a few encouraging words.', 'Give me three short, genuine affirmations to start my day with a positive mindset.'],
    ['Overnight Email Summary', 'email_triage', 'See what arrived overnight without reading every message.', 'Summarize the emails I received overnight and flag anything that needs a reply today.'],
    ['Quick Workout Routine', 'exercise_planner', 'A short routine you can do at home before work.', 'Give me a 15-minute morning workout I can do at home without equipment.'],
    ['Breakfast Ideas', 'meal_planner', 'Healthy breakfast ideas from what you have.', 'Suggest three quick, healthy breakfast ideas I can make in under 10 minutes.'],
    ['Daily Learning Snippet', null, 'Learn one interesting thing every morning.', 'Teach me one interesting fact or concept in under 200 words, and tell me why it matters.'],
  ],
  email: [
    ['Clean Up My Inbox', 'email_triage', 'Sort your inbox into what matters and what can wait.', 'Go through my inbox, group emails by urgency, and list the ones I can archive.'],
    ['Draft a Professional Reply', 'email_composer', 'Write a clear, polite reply to an email.', 'Draft a professional reply to the latest email from [contact name], keeping it short and friendly.'],
    ['Unsubscribe from Spam', 'email_unsubscriber', 'Find newsletters you never read and leave them.', 'Find newsletters and promotional emails I never open and help me unsubscribe from them.'],
    ['Follow Up on Unanswered Emails', 'email_followup', 'Never let an important thread go quiet.', "Find emails I sent in the last two weeks that got no reply and draft polite follow-ups."],
    ['Summarize Long Email Thread', 'email_summarizer', 'Get the gist of a long back-and-forth.', 'Summarize the email thread about [subject] with the key decisions and open questions.'],
    ['Write a Cold Outreach Email', 'email_composer', 'A short, personal first message to a new contact.', 'Write a short cold outreach email to [contact name] at [company] introducing myself and asking for a quick call.'],
    ['Schedule a Meeting via Email', 'meeting_scheduler', 'Propose times and set up a meeting by email.', 'Email [contact name] to propose three meeting times next week based on my calendar.'],
    ['Send a WhatsApp Message', 'whatsapp_messenger', 'Send a message to someone on WhatsApp.', 'Send a WhatsApp message to [contact name] saying: [your message here]', 'message-square'],
    ['Write a Thank You Note', 'email_composer', 'A warm thank-you message for any occasion.', 'Write a warm thank-you email to [contact name] for [reason].'],
    ['Slack Channel Summary', 'slack_digest', 'Catch up on a busy channel in a minute.', 'Summarize the last day of messages in the Slack channel [channel name], with decisions and action items.'],
  ],
  finance: [
    ['Track My Subscriptions', 'subscription_tracker', 'See every recurring charge in one list.', 'Find all my recurring subscriptions from my bank transactions and list them with their monthly cost.'],
    ['Create a Monthly Budget', 'budget_planner', 'A simple budget from your real spending.', 'Create a monthly budget for me based on my spending over the last three months.'],
    ['Negotiate a Bill', 'bill_negotiator', 'Prepare to ask for a lower price.', 'Help me write a script to negotiate a lower price on my [provider] bill.'],
    ['Find Tax Deductions', 'tax_deduction_finder', 'Spot expenses that may be deductible.', 'Review my expenses this year and list the ones that might be tax deductible.'],
    ['Weekly Expense Report', 'expense_tracker', 'What you spent this week, by category.', 'Give me a report of my spending this week grouped by category, compared with last week.'],
    ["Find Refunds I'm Owed", 'refund_finder', 'Catch double charges and missed refunds.', 'Look through my recent transactions for duplicate charges or refunds I never received.'],
    ['Investment Portfolio Check', 'investment_tracker', 'A quick look at how your investments are doing.', 'Summarize how my investment portfolio performed this month and point out any big moves.'],
    ['Organize Tax Documents', 'tax_organizer', 'Gather what you need for tax season.', 'Make a checklist of the tax documents I need this year and find the ones already in my email.'],
    ['Compare Savings Accounts', null, 'Find a better rate for your savings.', 'Compare the current interest rates of the top high-yield savings accounts and summarize the best options.'],
    ['Charitable Giving Strategy', 'charity_optimizer', 'Give in a way that fits your goals.', 'Help me plan my charitable giving this year for the most impact and any tax benefit.'],
  ],
  work: [
    ['Write My Standup Update', 'standup_writer', 'Yesterday, today and blockers in three lines.', 'Write my standup update from what I worked on yesterday and what is on my calendar today.'],
    ['Prepare for a Meeting', 'meeting_prep', 'Walk in knowing the context.', 'Prepare me for my next meeting: who is attending, the context from recent emails, and talking points.'],
    ['Weekly Review', 'weekly_review', 'Look back on the week and plan the next.', 'Help me do a weekly review: what I finished, what slipped, and my top three priorities for next week.'],
    ['Organize My Tasks', 'todo_manager', 'Turn a messy list into a clear plan.', 'Organize my task list by priority and due date, and suggest what to drop or delegate.'],
    ['Meeting Notes to Action Items', 'meeting_notes', 'Pull out who does what by when.', 'Turn these meeting notes into a list of action items with owners and due dates: [paste notes]'],
    ['Block Focus Time', 'time_blocker', 'Protect time for deep work.', 'Find two hours of free time each day this week and block them on my calendar for focused work.'],
    ['Create a Project Timeline', 'project_tracker', 'Milestones and dates for a project.', 'Create a project timeline for [project name] with milestones, owners and deadlines.'],
    ['Start a Pomodoro Session', 'pomodoro_coach', 'Focus in 25-minute rounds.', 'Start a pomodoro session for [task] and remind me when to take breaks.'],
    ['Write a Status Report', 'report_generator', 'A clear update for your manager.', 'Write a short status report on [project name] covering progress, risks and next steps.'],
    ['Organize My Notes', 'note_organizer', 'Bring order to scattered notes.', 'Organize my notes into topics and summarize each topic in a few bullet points.'],
  ],
  research: [
    ['Research a Topic', 'web_research', 'A sourced overview of any subject.', 'Research [topic] and give me a summary with the key facts and links to good sources.'],
    ['Compare Products', 'product_comparator', 'Side-by-side comparison before you decide.', 'Compare [product A] and [product B] on price, features, and reviews in a table.'],
    ['Summarize a Research Paper', 'paper_summarizer', 'The findings of a paper in plain words.', 'Summarize this research paper in plain language, including its method and main findings: [link]'],
    ['Find Online Courses', 'course_finder', 'Good courses for what you want to learn.', 'Find the best-rated online courses to learn [skill], free ones first.'],
    ["Explain Like I'm 5", 'eli5', 'Any idea, explained simply.', "Explain [concept] like I'm five years old."],
    ['Create Study Flashcards', 'flashcard_maker', 'Flashcards from your notes or a topic.', 'Create 20 flashcards to help me study [topic].'],
    ['Summarize a YouTube Video', 'video_summarizer', 'Get the point without watching it all.', 'Summarize this YouTube video with its key points and timestamps: [link]'],
    ['Competitor Analysis', 'competitor_analysis', 'How you compare with the competition.', 'Analyze the main competitors of [company] and compare their products, pricing and positioning.'],
    ['Practice a New Language', 'language_tutor', 'A short conversation lesson.', 'Have a short beginner conversation with me in [language] and correct my mistakes.'],
    ['Solve a Math Problem', 'math_solver', 'Step-by-step solutions.', 'Solve this math problem step by step and explain each step: [problem]'],
  ],
  health: [
    ['Weekly Meal Plan', 'meal_planner', 'Seven days of balanced meals.', 'Create a healthy meal plan for the week with a shopping list.'],
    ['Custom Workout Plan', 'exercise_planner', 'A plan that fits your goals and schedule.', 'Create a 4-week workout plan for [goal] with three sessions a week.'],
    ['Track Calories Today', 'calorie_tracker', 'Log what you ate and see the total.', 'Help me track the calories of what I ate today: [list meals]'],
    ['Guided Meditation', 'meditation_guide', 'A few minutes of calm.', 'Guide me through a 5-minute breathing meditation to reduce stress.'],
    ['Sleep Improvement Tips', 'sleep_optimizer', 'Better sleep from small changes.', 'Give me practical tips to fall asleep faster and sleep better, based on my routine: [describe routine]'],
    ['Health Journal Entry', 'health_journal', 'Note how you feel today.', 'Help me write a health journal entry for today covering sleep, mood, energy and symptoms.'],
    ['Water Intake Tracker', 'water_reminder', 'Drink enough through the day.', 'Set up reminders to drink water throughout the day and track how much I drink.'],
    ['Organize Medical Records', 'medical_records', 'Keep your health documents in order.', 'Help me organize my medical records and make a summary of my appointments and prescriptions.'],
  ],
  travel: [
    ['Plan a Trip Itinerary', 'travel_planner', 'A day-by-day plan for your trip.', 'Plan a 5-day itinerary for a trip to [destination] with sights, food and travel times.'],
    ['Track My Flight', 'flight_tracker', 'Status and gate of your flight.', 'Check the status of my flight [flight number] and tell me about any delays or gate changes.'],
    ['Create a Packing List', 'travel_planner', 'Never forget the essentials.', 'Create a packing list for a [number]-day trip to [destination] in [season].'],
    ['Find Nearby Restaurants', 'restaurant_picker', 'Good food near you.', 'Find well-reviewed restaurants near [location] that are open tonight.'],
    ['Convert Timezones', 'timezone_coordinator', 'Find a time that works everywhere.', 'What time is 3pm in New York for people in London, Berlin and Tokyo?'],
    ['Plan an Event', 'event_planner', 'From guest list to timeline.', 'Help me plan a [type of event] for [number] people with a checklist and timeline.'],
    ['Road Trip Planner', 'travel_planner', 'Route, stops and timing.', 'Plan a road trip from [start] to [end] with interesting stops along the way.'],
    ['Travel Budget Calculator', null, 'What your trip will really cost.', 'Estimate the total budget for a trip to [destination] for [number] days, including flights, stay and food.'],
  ],
  shopping: [
    ['Find the Best Deals', 'deal_finder', 'The lowest price for what you want.', 'Find the best current deals on [product] from trusted stores.'],
    ['Compare Products Before Buying', 'product_comparator', 'Pick the right one with confidence.', 'Compare the top three [product type] under [budget] and recommend one.'],
    ['Gift Ideas for Someone', 'gift_recommender', 'Thoughtful ideas for anyone.', 'Suggest five gift ideas for [person] who likes [interests], under [budget].'],
    ['Create a Grocery List', 'grocery_planner', 'A list grouped by aisle.', 'Create a grocery list for this week grouped by store section.'],
    ['Review Product Returns', 'refund_finder', 'Make sure returns were refunded.', 'Check my recent returns and tell me which refunds have not arrived yet.'],
    ['Subscription Audit', 'subscription_tracker', 'Cut the subscriptions you do not use.', 'List my subscriptions and suggest which ones I could cancel to save money.'],
    ['Best Laptop for My Needs', null, 'A recommendation that fits how you work.', 'Recommend the best laptop for [use] under [budget] and explain why.'],
    ['Holiday Shopping List', 'gift_recommender', 'Gifts for everyone, on budget.', 'Help me make a holiday shopping list with gift ideas and a budget for each person.'],
  ],
  writing: [
    ['Write a Blog Post', 'blog_writer', 'A full draft from a topic.', 'Write a 800-word blog post about [topic] with a catchy title and clear sections.'],
    ['Proofread My Document', 'proofreader', 'Fix grammar, spelling and flow.', 'Proofread this text and fix grammar, spelling and awkward sentences: [paste text]'],
    ['Write a Newsletter', 'newsletter_writer', 'An engaging update for your readers.', 'Write a newsletter for [audience] about [topic] with a friendly tone.'],
    ['Create Presentation Slides', 'presentation_writer', 'An outline with slide text.', 'Create the outline and text for a 10-slide presentation about [topic].'],
    ['Rewrite in a Different Tone', 'tone_adjuster', 'Make it formal, friendly or concise.', 'Rewrite this text in a more [tone] tone: [paste text]'],
    ['Create a Content Outline', 'content_outliner', 'Structure before you write.', 'Create a detailed outline for an article about [topic].'],
    ['Write Product Descriptions', 'product_description', 'Descriptions that sell.', 'Write a compelling product description for [product] in under 150 words.'],
    ['Summarize a Document', 'doc_summarizer', 'The key points of any document.', 'Summarize this document in five bullet points: [attach or paste document]'],
    ['Translate Text', 'text_translator', 'Natural translations between languages.', 'Translate this text into [language], keeping the tone natural: [paste text]'],
    ['Generate FAQs', 'faq_generator', 'Questions your readers will ask.', 'Generate 10 frequently asked questions with answers about [product or topic].'],
  ],
  developer: [
    ['Review My Code', 'code_reviewer', 'Find bugs and suggest improvements.', 'Review this code for bugs, readability and performance: [paste code]'],
    ['Build a Regex Pattern', 'regex_builder', 'A regular expression that does what you mean.', 'Write a regex that matches [description] and explain how it works.'],
    ['Write a SQL Query', 'sql_helper', 'The query for the data you need.', 'Write a SQL query that [description] for a table with columns [columns].'],
    ['Generate API Documentation', 'doc_writer', 'Clear docs for your endpoints.', 'Write API documentation for these endpoints with examples: [paste code or spec]'],
    ['Debug This Error', 'bug_reporter', 'Understand and fix an error message.', 'Explain this error and suggest how to fix it: [paste error]'],
    ['Create a Cron Expression', 'cron_builder', 'The cron for any schedule.', 'Write a cron expression for [schedule] and explain each field.'],
    ['Generate a Changelog', 'changelog_generator', 'Release notes from your commits.', 'Generate a changelog from these commit messages, grouped by type: [paste commits]'],
    ['Audit My Dependencies', 'dependency_auditor', 'Outdated or risky packages.', 'Check the dependencies in this file for outdated or vulnerable packages: [paste file]'],
  ],
  social: [
    ['Write a LinkedIn Post', 'linkedin_post', 'A professional post that gets read.', 'Write a LinkedIn post about [achievement or topic] that sounds genuine, not salesy.'],
    ['Create a Twitter Thread', 'twitter_thread', 'A thread that explains an idea.', 'Write a 7-tweet thread explaining [topic] in simple terms.'],
    ['Find Trending Hashtags', 'hashtag_researcher', 'Hashtags that fit your post.', 'Find trending and relevant hashtags for a post about [topic].'],
    ['Write My Professional Bio', 'bio_writer', 'A short bio for profiles and talks.', 'Write a short professional bio for me: [your role, experience, interests]'],
    ['Respond to Reviews', 'review_responder', 'Kind, professional replies.', 'Write a professional reply to this customer review: [paste review]'],
    ['Repurpose Content', 'content_repurposer', 'One piece, many formats.', 'Turn this blog post into a LinkedIn post, a tweet and an email: [paste post]'],
    ['Schedule Social Posts', 'social_scheduler', 'A posting plan for the week.', 'Create a social media posting schedule for next week about [topic].'],
    ['Draft Social Replies', 'social_replier', 'Replies to comments and mentions.', 'Draft friendly replies to my latest comments and mentions on [platform].'],
  ],
  home: [
    ['Home Maintenance Checklist', 'home_maintenance', 'Seasonal upkeep in one list.', 'Create a home maintenance checklist for this season.'],
    ['Pet Care Reminders', 'pet_care', 'Feeding, walks and vet visits.', 'Set up a care schedule for my [pet] with feeding, walks and vet reminders.'],
    ['Moving Checklist', 'moving_planner', 'A calm move, week by week.', 'Create a moving checklist for the next [number] weeks before my move.'],
    ['Recipe Ideas from Ingredients', 'meal_planner', 'Cook with what you have.', 'Suggest recipes I can make with these ingredients: [list ingredients]'],
    ['Track Reading List', 'book_tracker', 'Books to read and books read.', 'Help me organize my reading list and suggest what to read next.'],
    ['Build a Habit Tracker', 'habit_tracker', 'Stick with new habits.', 'Set up a habit tracker for [habits] and check in with me each evening.'],
    ['Warranty Tracker', 'warranty_tracker', 'Know when warranties run out.', 'Find warranties and receipts in my email and list their expiry dates.'],
    ['Family Calendar Sync', 'calendar_manager', "Everyone's plans in one place.", "Combine my family's events for this week into one overview and flag conflicts."],
  ],
  career: [
    ['Tailor My Resume', 'resume_builder', 'Fit your resume to a job.', 'Tailor my resume for this job description: [paste job description]'],
    ['Prepare for an Interview', null, 'Likely questions and good answers.', 'Help me prepare for an interview for [role] at [company] with likely questions and strong answers.'],
    ['Salary Negotiation Script', null, 'Ask for what you are worth.', 'Write a salary negotiation script for a [role] offer of [amount].'],
    ['Write a Cover Letter', 'cover_letter', 'A letter that fits the role.', 'Write a cover letter for [role] at [company] based on my experience: [summary]'],
    ['Search for Jobs', 'job_searcher', 'Openings that match your skills.', 'Find job openings for [role] in [location] posted this week.'],
    ['Build My LinkedIn Profile', 'bio_writer', 'A headline and summary that stand out.', 'Write a LinkedIn headline and summary for me: [your experience and goals]'],
  ],
  entertainment: [
    ['Book Recommendations', 'book_tracker', 'Your next great read.', 'Recommend five books similar to [book] and say why I might like each.'],
    ['Movie Night Picks', null, 'Something good to watch tonight.', 'Suggest three movies for a [genre] movie night and where to stream them.'],
    ['Start a New Hobby', null, 'Find a hobby that suits you.', 'Suggest new hobbies for someone who likes [interests] and how to get started.'],
    ['Create a Playlist', null, 'Music for any mood.', 'Create a playlist of 15 songs for [mood or activity].'],
    ['Plan a Date Night', 'restaurant_picker', 'Dinner and something fun.', 'Plan a date night in [city] with a restaurant and an activity.'],
    ['Weekend Activity Ideas', null, 'Make the most of your weekend.', 'Suggest fun things to do this weekend in [city] for [who is coming].'],
  ],
  integrations: [
    ['Sync GitHub Issues to Notion', 'github_manager', 'Your issues, tracked in Notion.', 'Copy the open GitHub issues of [repository] into my Notion task database.'],
    ['Jira Sprint Summary', 'jira_manager', 'Where the sprint stands.', 'Summarize the current Jira sprint: done, in progress and blocked tickets.'],
    ['Create Jira Ticket from Slack', 'jira_manager', 'Turn a message into a ticket.', 'Create a Jira ticket from the latest Slack message in [channel] that mentions a bug.'],
    ['Google Drive Cleanup', 'google_drive', 'Tidy up your Drive.', 'Find duplicate and old files in my Google Drive and suggest what to delete.'],
    ['Spreadsheet from Emails', 'email_triage', 'Email data in a spreadsheet.', 'Collect the order confirmations from my email into a spreadsheet with date, store and amount.'],
    ['Sync Todoist with Calendar', 'todo_manager', 'Tasks with due times on your calendar.', 'Put my Todoist tasks with due times on my Google Calendar for this week.'],
    ['HubSpot Lead Report', 'hubspot_manager', 'Your pipeline at a glance.', 'Give me a report of new HubSpot leads this week and their stage.'],
    ['Dropbox File Organizer', 'dropbox_manager', 'Files sorted into folders.', 'Organize the files in my Dropbox [folder] into folders by type and date.'],
    ['Spotify Mood Playlist', 'spotify_manager', 'A playlist made for your mood.', 'Create a Spotify playlist for [mood] with 20 songs.'],
    ['Discord Server Summary', 'discord_manager', 'Catch up on your server.', 'Summarize what happened in my Discord server [server name] today.'],
    ['Airtable Project Dashboard', 'airtable_manager', 'Project status from Airtable.', 'Build a status summary of my projects from the Airtable base [base name].'],
    ['Cross-Service Morning Routine', 'morning_briefing', 'Check Gmail, Calendar, Slack, and Todoist in one command.', 'Check my Gmail for urgent emails, show my Google Calendar for today, pull Slack mentions, and list my Todoist tasks due today.', 'sunrise'],
  ],
};

export const USE_CASES: readonly UseCase[] = CATEGORIES.flatMap((c) =>
  ROWS[c.id].map(([title, skill, description, prompt, icon], i): UseCase => ({
    id: `uc_${ID_PART[c.id] ?? c.id}_${i + 1}`,
    title,
    description,
    prompt,
    icon: icon ?? c.icon,
    category: c.id,
    ...(skill ? { skill_id: skill, skill_name: skillNameOf(skill) } : {}),
  })),
);
