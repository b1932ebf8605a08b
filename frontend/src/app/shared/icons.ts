import {
  Activity,
  BarChart2,
  Bot,
  Bug,
  FileText,
  Lightbulb,
  ListChecks,
  LucideIconData,
  Menu,
  Plug,
  Settings,
  Store,
  WifiOff,
} from 'lucide-angular';

/** The icons the frame uses, by their names in the icon set. */
export const ICONS: Record<string, LucideIconData> = {
  activity: Activity,
  'bar-chart-2': BarChart2,
  bot: Bot,
  bug: Bug,
  'file-text': FileText,
  lightbulb: Lightbulb,
  'list-checks': ListChecks,
  menu: Menu,
  plug: Plug,
  settings: Settings,
  store: Store,
  'wifi-off': WifiOff,
};
