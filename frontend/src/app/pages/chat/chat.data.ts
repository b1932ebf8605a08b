/** Fixed texts of the chat page. */

export interface Showcase {
  before: string;
  highlight: string;
  after: string;
  prompt: string;
}

export const SHOWCASE: readonly Showcase[] = [
  { before: 'Check my ', highlight: 'Gmail', after: ' for unread emails', prompt: 'Check my Gmail for unread emails from today' },
  {
    before: 'Find cheapest ',
    highlight: 'flights',
    after: ' to NYC next weekend',
    prompt: 'Search Google Flights for the cheapest flights to New York City next weekend',
  },
  { before: 'Order ', highlight: 'coffee pods', after: ' on Amazon', prompt: 'Go to Amazon and order a box of coffee pods' },
  { before: 'Apply to a ', highlight: 'LinkedIn', after: ' job for me', prompt: 'Find a relevant job posting on LinkedIn and apply using my profile' },
  { before: 'Summarize my ', highlight: 'bank statement', after: ' PDF', prompt: 'Summarize the key transactions in my bank statement PDF' },
  { before: 'Open ', highlight: 'Calculator', after: ' and compute a tip', prompt: 'Open Calculator and compute 15% tip on $84.50' },
];

/** Shown one at a time while a task runs: sea puns first, then programming. */
export const JOKES: readonly string[] = [
  'Why did the fish blush? It saw the ocean’s bottom.',
  'What do you call a fish with no eyes? A fsh.',
  'Why don’t fish play piano? You can’t tuna fish.',
  'What did the ocean say to the shore? Nothing, it just waved.',
  'Why are fish so smart? They live in schools.',
  'What do sea monsters eat? Fish and ships.',
  'Why did the crab never share? Because he was shellfish.',
  'Where do fish keep their money? In the river bank.',
  'What is a shark’s favourite game? Swallow the leader.',
  'How does an octopus go to war? Well armed.',
  'What do you call a lazy crayfish? A slobster.',
  'Why did the whale cross the ocean? To get to the other tide.',
  'What did the fish say when it swam into a wall? Dam.',
  'Which fish only swims at night? A starfish.',
  'Why do seagulls fly over the sea? Because then they would be bay-gulls.',
  'What kind of music do oysters like? Rock, naturally. Well, shell rock.',
  'How do fish stay informed? They read the current events.',
  'Why do programmers prefer dark mode? Because light attracts bugs.',
  'There are 10 kinds of people: those who read binary and those who don’t.',
  'A SQL query walks into a bar, walks up to two tables and asks: may I join you?',
  'Why did the developer go broke? He used up all his cache.',
  'How many programmers does it take to change a light bulb? None, that’s a hardware problem.',
  'Why do Java developers wear glasses? Because they don’t C#.',
  'I would tell you a UDP joke, but you might not get it.',
  'Why was the function sad after the party? It didn’t get called.',
  'Debugging: being the detective in a crime movie where you are also the murderer.',
  'It works on my machine. Then we’ll ship your machine.',
  'Why did the programmer quit his job? He didn’t get arrays.',
  'What is a programmer’s favourite hangout place? Foo Bar.',
  'Knock knock. Race condition. Who’s there?',
  'Why did the fish become a developer? It was great at scaling.',
  'A byte walks into a bar looking a bit off. The bartender asks: bit of a problem?',
  'Why do fish make bad programmers? They get caught in loops of the net.',
  'Real programmers count from 0.',
  'The best thing about a boolean is that even if you are wrong, you are only off by a bit.',
  'Why was the JavaScript developer sad? He didn’t know how to null his feelings.',
  'What did the shark say to the server? Nice to byte you.',
  'There’s no place like 127.0.0.1.',
  'Why did the octopus become a great coder? Eight hands on the keyboard.',
  'Programming is 10% writing code and 90% understanding why it doesn’t work.',
  'Why do programmers hate nature? It has too many bugs and no documentation.',
  'A clean code base is like the ocean floor: rarely seen, often imagined.',
  'Why did the regex go to therapy? It had too many unresolved groups.',
  'My code doesn’t have bugs. It has random features.',
  'What do you call a fish that writes code? A programmer-fish, obviously scaling up.',
  'Why did the git commit cross the road? To get to the other branch.',
  'Why was the computer cold? It left its Windows open.',
  'What is a crab’s favourite language? Rust, of course.',
  'Why did the database administrator leave the ocean? Too many salty queries.',
  'Keep calm and clear the cache.',
];
